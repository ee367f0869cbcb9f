// vorlane-scan: scans files for the flash device path form, one line each.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/output.h"
#include "cli/walk.h"

namespace {

using vorlane::ScanResult;
using vorlane::ScanVerdict;

constexpr unsigned kMaxDefaultThreads = 16;

constexpr const char* kUsage =
    "usage: vorlane-scan [-r] [-0] [-j N] [--] FILE...\n"
    "Scans each FILE for a flash device path (\"flash\", any one byte, \":/\").\n"
    "\n"
    "  -r, --recursive  scan every regular file below each folder; links inside\n"
    "                   folders are not followed\n"
    "  -0, --null       print each name unchanged and end it with a NUL byte\n"
    "                   instead of \": \"\n"
    "  -j, --jobs N     use N threads (default: the number of cores, at most 16)\n"
    "      --help       show this help\n"
    "      --version    show the version\n"
    "\n"
    "Each file gets one line: NAME: FLASH ACCESS DETECTED! (offset N), NAME: No\n"
    "Suspicious Code Detected: File is Safe., or NAME: Scan Failed: REASON.\n"
    "Control bytes and backslashes in names are printed as \\n, \\t, \\r, \\\\ or \\xHH.\n"
    "\n"
    "Exit status: 1 if flash access was detected in any file, otherwise 2 if any\n"
    "file could not be scanned or the output could not be written, otherwise 0.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "vorlane-scan: %s\n%s", message.c_str(), kUsage);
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

unsigned defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < kMaxDefaultThreads ? cores : kMaxDefaultThreads;
}

}  // namespace

int main(int argc, char* argv[]) {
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
        } else if (arg == "--help") {
            return printInfo(kUsage);
        } else if (arg == "--version") {
            return printInfo("vorlane-scan 1.00\n");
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
