/*
 * Renders scan results as text lines or as JSON Lines, and adds up and words the totals of a run.
 * Report::make picks the form; TextReport builds its lines with resultLine, JsonReport with
 * jsonResult and jsonSummary, and both send them to an Output they hold by reference, which must
 * outlive them. Totals::add takes one result per call, and the finished Totals goes to
 * Report::finish or statsText. Neither report notices a write error; Output keeps it.
 */
#include "cli/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "scan/status_log.h"

namespace vorlane::cli {
namespace {

using Json = nlohmann::ordered_json;

// Takes three bytes at a time into 24 bits and gives four characters of 6 bits each, with zero
// bits for bytes past the end. n bytes fill n + 1 characters and the rest are '='. The single byte
// 0xFF makes v 0xFF0000, whose first two groups are 63 and 48, so the result is "/w==". Empty
// input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[v >> (18 - 6 * k) & 0x3F] : '=';
    }
    return out;
}

Json nameObject(std::string_view name) {
    // The library's own UTF-8 check: dumping invalid UTF-8 is an error.
    Json text = {{"text", std::string(name)}};
    try {
        (void)text.dump();
        // dump succeeded for this name, so the dump of the whole line cannot fail over it later.
        return text;
    } catch (const Json::type_error&) {
        return {{"bytes", base64(name)}};
    }
}

const char* verdictWord(ScanVerdict verdict) {
    switch (verdict) {
        case ScanVerdict::FlashAccessDetected: return "detected";
        case ScanVerdict::NoSuspiciousCode: return "safe";
        case ScanVerdict::ScanFailed: break;
    }
    // Reached for ScanFailed and also for a value outside the enumeration, so an unknown verdict
    // is never reported as safe.
    return "failed";
}

constexpr std::string_view kNoChecksum = "----------------------------------------------------------------";

class TextReport : public Report {
public:
    TextReport(Output& out, bool nullSeparated, bool sha256)
        : out_(out), nullSeparated_(nullSeparated), sha256_(sha256) {}
    void result(std::string_view path, const ScanResult& result, const std::string& sha256) override {
        if (sha256_) {
            out_.write(sha256.empty() ? kNoChecksum : std::string_view(sha256));
            out_.write("  ");
        }
        out_.write(resultLine(path, result, nullSeparated_));
    }
    void finish(const Totals&) override {}

private:
    Output& out_;
    bool nullSeparated_;
    bool sha256_;
};

class JsonReport : public Report {
public:
    JsonReport(Output& out, bool sha256) : out_(out), sha256_(sha256) {}
    void result(std::string_view path, const ScanResult& result, const std::string& sha256) override {
        // A null pointer leaves the field out; an empty string, when checksums are on, becomes
        // JSON null.
        out_.write(jsonResult(path, result, sha256_ ? &sha256 : nullptr));
    }
    void finish(const Totals& totals) override { out_.write(jsonSummary(totals)); }

private:
    Output& out_;
    bool sha256_;
};

}  // namespace

// Counts one result: files goes up with every verdict, so it equals detected + safe + failed as
// long as only this method changes them. The time, thread and passed-over fields are left to the
// caller.
void Totals::add(const ScanResult& result) {
    ++files;
    switch (result.verdict) {
        case ScanVerdict::FlashAccessDetected: ++detected; break;
        case ScanVerdict::NoSuspiciousCode: ++safe; break;
        case ScanVerdict::ScanFailed: ++failed; break;
    }
    bytesRead += result.bytesRead;
    bytesUnpacked += result.bytesUnpacked;
}

std::unique_ptr<Report> Report::make(Form form, Output& out, bool sha256) {
    if (form == Form::Json) return std::make_unique<JsonReport>(out, sha256);
    return std::make_unique<TextReport>(out, form == Form::NullSeparated, sha256);
}

std::string jsonName(std::string_view name) { return nameObject(name).dump(); }

std::string jsonResult(std::string_view path, const ScanResult& result, const std::string* sha256) {
    // ordered_json keeps fields in the order they are added, so type, path and verdict lead each
    // line and the optional fields follow.
    Json line = {{"type", "result"}, {"path", nameObject(path)}, {"verdict", verdictWord(result.verdict)}};
    if (result.verdict == ScanVerdict::FlashAccessDetected) line["offset"] = result.offset;
    if (result.verdict == ScanVerdict::ScanFailed) line["reason"] = std::string(failureReason(result.failure));
    if (!result.member.empty()) {
        Json members = Json::array();
        for (const auto& m : result.member) members.push_back(nameObject(m));
        line["member"] = std::move(members);
    }
    if (sha256 != nullptr) line["sha256"] = sha256->empty() ? Json(nullptr) : Json(*sha256);
    // dump without an indent writes no line breaks and escapes those inside strings, so each
    // object stays on one line.
    return line.dump() + '\n';
}

std::string jsonSummary(const Totals& totals) {
    const Json line = {{"type", "summary"},
                       {"files", totals.files},
                       {"detected", totals.detected},
                       {"failed", totals.failed},
                       {"safe", totals.safe},
                       {"excluded", totals.excluded},
                       {"links_not_followed", totals.linksNotFollowed},
                       {"loops", totals.loops},
                       {"special_files", totals.specialFiles},
                       {"pseudo_filesystems", totals.pseudoFilesystems},
                       {"other_filesystems", totals.otherFilesystems},
                       {"folders_without_files", totals.noFiles},
                       {"bytes_read", totals.bytesRead},
                       {"bytes_unpacked", totals.bytesUnpacked},
                       {"elapsed_seconds", totals.elapsedSeconds}};
    return line.dump() + '\n';
}

std::string humanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    // Stops at PiB, the last entry of kUnits. 1536 is divided once and prints as "1.5 KiB"; 1023
    // is not divided and prints as "1023 B".
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string statsText(const Totals& t) {
    char text[1024];
    // What was passed over, each kind only when there was some.
    std::string skipped;
    const auto add = [&skipped](std::uint64_t n, const char* one, const char* many) {
        if (n == 0) return;
        // 2 excluded names and 1 special file give "; 2 names excluded, 1 special file", which
        // follows straight on the safe count. With nothing skipped the string stays empty.
        skipped += skipped.empty() ? "; " : ", ";
        skipped += std::to_string(n) + ' ' + (n == 1 ? one : many);
    };
    add(t.excluded, "name excluded", "names excluded");
    add(t.linksNotFollowed, "link not followed", "links not followed");
    add(t.loops, "folder loop not entered", "folder loops not entered");
    add(t.specialFiles, "special file", "special files");
    add(t.pseudoFilesystems, "folder on a pseudo-filesystem", "folders on pseudo-filesystems");
    add(t.otherFilesystems, "folder on another filesystem", "folders on other filesystems");
    add(t.noFiles, "folder without files", "folders without files");
    // Of the bytes read from the files alone, not those unpacked; 0 for a run with no measured
    // time, which avoids a division by zero.
    const double rate = t.elapsedSeconds > 0 ? static_cast<double>(t.bytesRead) / t.elapsedSeconds : 0;
    std::snprintf(text, sizeof text,
                  "vorlane-scan: %llu file%s scanned: %llu with flash access detected, %llu failed, %llu safe%s\n"
                  "vorlane-scan: %s read and %s unpacked in %.2f s on %u thread%s (%s/s)\n",
                  static_cast<unsigned long long>(t.files), t.files == 1 ? "" : "s",
                  static_cast<unsigned long long>(t.detected), static_cast<unsigned long long>(t.failed),
                  static_cast<unsigned long long>(t.safe), skipped.c_str(), humanBytes(static_cast<double>(t.bytesRead)).c_str(),
                  humanBytes(static_cast<double>(t.bytesUnpacked)).c_str(), t.elapsedSeconds, t.threads,
                  t.threads == 1 ? "" : "s", humanBytes(rate).c_str());
    return text;
}

}  // namespace vorlane::cli
