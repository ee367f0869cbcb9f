/*
 * Turns a scan result into one line of text, and sends text to a stdio stream whose first error is
 * kept. Once error_ is set, write and flush return at once, so callers need not check each call
 * and learn of a failure from finish. finish closes the stream, so it has to be the last call on
 * an Output.
 */
#include "cli/output.h"

#include <cerrno>
#include <cstring>

#include "scan/status_log.h"

namespace vorlane::cli {

std::string memberChain(const std::vector<std::string>& members) {
    std::string chain;
    for (const auto& name : members) {
        if (!chain.empty()) chain += "//";
        chain += escapeName(name);
    }
    return chain;
}

std::string resultLine(std::string_view name, const ScanResult& result, bool nullSeparated) {
    std::string line = nullSeparated ? std::string(name) : escapeName(name);
    if (nullSeparated) line += '\0';
    else line += ": ";
    line += verdictMessage(result);
    // Member names are escaped in every mode: only the file's own name is
    // ever printed raw.
    if (result.verdict == ScanVerdict::FlashAccessDetected) {
        line += " (offset ";
        line += std::to_string(result.offset);
        if (!result.member.empty()) line += " in " + memberChain(result.member);
        line += ')';
    } else if (result.verdict == ScanVerdict::ScanFailed && !result.member.empty()) {
        line += " (in " + memberChain(result.member) + ")";
    }
    line += '\n';
    return line;
}

void Output::fail(int err) {
    // The first error wins, and a stdio call that failed without setting errno counts as EIO, so
    // error_ is nonzero after any failure.
    if (error_ == 0) error_ = err != 0 ? err : EIO;
}

void Output::write(std::string_view text) {
    if (error_ != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) fail(errno);
}

void Output::flush() {
    if (error_ != 0) return;
    errno = 0;
    if (std::fflush(stream_) != 0) fail(errno);
}

bool Output::finish() {
    if (error_ == 0) {
        errno = 0;
        if (std::fflush(stream_) != 0 || std::ferror(stream_)) fail(errno);
    }
    errno = 0;
    // Closed even after an earlier error; fail then leaves the first one in place.
    if (std::fclose(stream_) != 0) fail(errno);
    if (error_ == 0) return true;
    std::fprintf(stderr, "vorlane-scan: write error: %s\n", std::strerror(error_));
    return false;
}

}  // namespace vorlane::cli
