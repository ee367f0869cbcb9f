// vorlane-scan: scans files for the flash device path form, one line each.
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/output.h"
#include "cli/walk.h"
#include "unpack/deep_scan.h"
#include "vorlane/version.h"

namespace {

using vorlane::ScanResult;
using vorlane::ScanVerdict;

constexpr unsigned kMaxDefaultThreads = 16;

constexpr const char* kUsage =
    "usage: vorlane-scan [OPTION]... [--] FILE...\n"
    "Scans each FILE, and what is packed inside it, for a flash device path\n"
    "(\"flash\", any one byte, \":/\").\n"
    "\n"
    "  -r, --recursive         scan every regular file below each folder; links\n"
    "                          inside folders are not followed\n"
    "  -0, --null              print each file's name unchanged and end it with a\n"
    "                          NUL byte instead of \": \"\n"
    "  -j, --jobs N            use N threads, 1 to 1024 (default: the cores this\n"
    "                          process may use, at most 16); also -jN, --jobs=N\n"
    "      --no-unpack         scan the stored bytes only, not inside archives and\n"
    "                          compressed files\n"
    "      --max-nesting N     follow archives inside archives N levels deep\n"
    "                          (default 16)\n"
    "      --max-unpacked SIZE unpack at most SIZE bytes from one file (default 16G)\n"
    "      --max-memory SIZE   let all decoders together use at most SIZE (default 1G)\n"
    "      --help              show this help\n"
    "      --version           show the version\n"
    "\n"
    "SIZE is a number of bytes, or of K, M, G or T (powers of 1024).\n"
    "\n"
    "Each file gets one line: NAME: FLASH ACCESS DETECTED! (offset N), NAME: No\n"
    "Suspicious Code Detected: File is Safe., or NAME: Scan Failed: REASON. Inside\n"
    "an archive, \"in MEMBER\" follows, nested members joined by \"//\".\n"
    "Control bytes, backslashes and Unicode line breaks in names are printed as\n"
    "\\n, \\t, \\r, \\\\ or \\xHH.\n"
    "\n"
    "Exit status: 1 if flash access was detected in any file, otherwise 2 if any\n"
    "file could not be scanned, the output could not be written or the command\n"
    "line was wrong, otherwise 0.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "vorlane-scan: %s\nTry 'vorlane-scan --help'.\n", message.c_str());
    return 2;
}

// --help and --version: exit 2 when the text cannot be written.
int printInfo(const char* text) {
    vorlane::cli::Output out(stdout);
    out.write(text);
    return out.finish() ? 0 : 2;
}

bool parseThreads(std::string_view text, unsigned& threads) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, threads);
    return ec == std::errc() && p == end && threads >= 1 && threads <= 1024;
}

// A byte count: digits, then K, M, G or T for powers of 1024.
bool parseSize(std::string_view text, std::uint64_t& bytes) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, bytes);
    if (ec != std::errc() || p == text.data()) return false;
    if (p == end) return true;
    if (p + 1 != end) return false;
    static constexpr std::string_view kUnits = "KMGT";
    const std::size_t unit = kUnits.find(static_cast<char>(*p & ~0x20));
    if (unit == std::string_view::npos) return false;
    const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
    if (bytes > (~std::uint64_t{0} >> shift)) return false;
    bytes <<= shift;
    return true;
}

unsigned defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < kMaxDefaultThreads ? cores : kMaxDefaultThreads;
}

}  // namespace

int main(int argc, char* argv[]) {
    vorlane::unpack::useLocaleForNames();
    // Archive readers convert every member's time with mktime. With TZ unset
    // the C library reads /etc/localtime again at each call, under a lock
    // all threads share; naming that same zone once ends the reading.
    ::setenv("TZ", ":/etc/localtime", 0);
    vorlane::cli::WalkOptions options;
    options.threads = defaultThreads();
    bool nullSeparated = false;
    std::vector<std::string> operands;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-r" || arg == "--recursive") {
            options.recursive = true;
        } else if (arg == "-0" || arg == "--null") {
            nullSeparated = true;
        } else if (arg == "-j" || arg == "--jobs" || arg.rfind("-j", 0) == 0 || arg.rfind("--jobs=", 0) == 0) {
            std::string value;
            if (arg == "-j" || arg == "--jobs") {
                if (i + 1 >= argc) return usageError("option '" + arg + "' needs a number");
                value = argv[++i];
            } else {
                value = arg.substr(arg[1] == 'j' ? 2 : 7);
            }
            if (!parseThreads(value, options.threads)) {
                return usageError("'" + value + "' is not a thread count from 1 to 1024");
            }
        } else if (arg == "--no-unpack") {
            options.unpack = false;
        } else if (arg == "--max-nesting" || arg.rfind("--max-nesting=", 0) == 0 || arg == "--max-unpacked" ||
                   arg.rfind("--max-unpacked=", 0) == 0 || arg == "--max-memory" || arg.rfind("--max-memory=", 0) == 0) {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            std::string value;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else {
                if (i + 1 >= argc) return usageError("option '" + arg + "' needs a value");
                value = argv[++i];
            }
            std::uint64_t number = 0;
            if (name == "--max-nesting") {
                unsigned levels = 0;
                const char* end = value.data() + value.size();
                auto [p, ec] = std::from_chars(value.data(), end, levels);
                if (ec != std::errc() || p != end || value.empty() || levels > 1000) {
                    return usageError("'" + value + "' is not a nesting depth from 0 to 1000");
                }
                options.limits.maxNesting = levels;
            } else if (!parseSize(value, number)) {
                return usageError("'" + value + "' is not a size (a number, or one with K, M, G or T)");
            } else if (name == "--max-unpacked") {
                options.limits.maxUnpacked = number;
            } else {
                vorlane::unpack::setMemoryBudget(number);
            }
        } else if (arg == "--help") {
            return printInfo(kUsage);
        } else if (arg == "--version") {
            return printInfo("vorlane-scan " VORLANE_VERSION "\n");
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if (operands.empty()) return usageError("no file given");

    vorlane::cli::Output out(stdout);
    bool detected = false, failed = false;
    try {
        vorlane::cli::scanAll(operands, options, [&](const std::string& path, const ScanResult& result) {
            detected = detected || result.verdict == ScanVerdict::FlashAccessDetected;
            failed = failed || result.verdict == ScanVerdict::ScanFailed;
            out.write(vorlane::cli::resultLine(path, result, nullSeparated));
        });
    } catch (const std::bad_alloc&) {
        // The lines so far stand; the rest of the run is lost, and says so.
        std::fputs("vorlane-scan: out of memory; the scan was stopped\n", stderr);
        failed = true;
    }
    if (!out.finish()) failed = true;
    return detected ? 1 : failed ? 2 : 0;
}
