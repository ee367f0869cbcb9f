// vorlane-scan: scans files for the flash device path form, one line each.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "cli/output.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/walk.h"
#include "exec/pool.h"
#include "exec/threads.h"
#include "scan/escape.h"
#include "unpack/deep_scan.h"
#include "unpack/worker.h"
#include "vorlane/version.h"

namespace {

using vorlane::ScanResult;
using vorlane::ScanVerdict;
using vorlane::cli::Report;

constexpr const char* kUsage =
    "usage: vorlane-scan [OPTION]... [--] FILE...\n"
    "Scans each FILE, and what is packed inside it, for a flash device path\n"
    "(\"flash\", any one byte, \":/\").\n"
    "\n"
    "  -r, --recursive         scan every regular file below each folder; links\n"
    "                          inside folders are not followed\n"
    "  -0, --null              print each file's name unchanged and end it with a\n"
    "                          NUL byte instead of \": \"\n"
    "  -j, --jobs N            use N threads, 1 to 1024 (default: the processors\n"
    "                          this process may use); also -jN, --jobs=N\n"
    "      --no-unpack         scan the stored bytes only, not inside archives and\n"
    "                          compressed files\n"
    "      --max-nesting N     follow archives inside archives N levels deep\n"
    "                          (default 16)\n"
    "      --max-unpacked SIZE unpack at most SIZE bytes from one file (default 16G)\n"
    "      --max-memory SIZE   let all decoders together use at most SIZE (default 1G)\n"
    "      --max-stall SECONDS end an archive reader that has read nothing new\n"
    "                          for SECONDS (default 10); what it read is damaged\n"
    "      --exclude GLOB      with -r, skip names below a folder that match GLOB\n"
    "                          (as the shell matches a name); may be repeated\n"
    "  -q, --quiet             print only detections and failures; the exit\n"
    "                          status is the same\n"
    "      --json              write JSON Lines: one object a result, then a summary\n"
    "      --stats             after the results, write a summary on stderr\n"
    "      --progress          keep a progress line on stderr from the start, even\n"
    "                          when it is not a terminal (by default: on a\n"
    "                          terminal, once a run has lasted a second)\n"
    "      --no-progress       no progress line (the default when stderr is not a\n"
    "                          terminal)\n"
    "      --help              show this help\n"
    "      --version           show the version\n"
    "\n"
    "SIZE is a number of bytes, or of K, M, G or T (powers of 1024). FILE - is\n"
    "standard input, e.g. curl -s URL | vorlane-scan -.\n"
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

// The size of a single file operand, for the progress line's percentage;
// 0 for anything else.
std::uint64_t singleFileSize(const std::vector<std::string>& operands) {
    struct stat st {};
    if (operands.size() != 1 || ::stat(operands.front().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The progress line, for a signal that ends the run.
std::atomic<const vorlane::cli::TerminalLine*> terminalForSignals{nullptr};

// Ctrl-C and kill: the progress line goes, then the program ends of the
// same signal, so its caller sees the usual status (130, 143).
void endOnSignal(int signal) {
    if (const vorlane::cli::TerminalLine* line = terminalForSignals.load()) line->clearFromSignal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void clearLineOnSignals(const vorlane::cli::TerminalLine& terminal) {
    terminalForSignals.store(&terminal);
    struct sigaction action {};
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        // A signal the caller ignores (as nohup does) stays ignored.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

struct RunForm {
    Report::Form form = Report::Form::Text;
    bool stats = false;
    bool quiet = false;  // only detections and failures
    int progress = 0;    // 0 none, 1 after a second of quiet, 2 from the start
};

int run(const std::vector<std::string>& operands, vorlane::cli::WalkOptions& options, const RunForm& how) {
    using namespace vorlane::cli;
    const auto start = std::chrono::steady_clock::now();
    Counters counters;
    std::atomic<std::uint64_t> excluded{0};
    options.bytesRead = &counters.bytesRead;
    options.excluded = &excluded;
    TerminalLine terminal(stderr);
    clearLineOnSignals(terminal);
    options.noFiles = [&terminal](const std::string& operand) {
        terminal.clearThen([&] {
            std::fprintf(stderr, "vorlane-scan: %s: no files to scan\n", vorlane::escapeName(operand).c_str());
        });
    };
    const int progress = how.progress;
    std::unique_ptr<Progress> line;
    if (progress) {
        try {
            line = std::make_unique<Progress>(terminal, counters, singleFileSize(operands),
                                              operands.front(), progress == 2);
        } catch (const std::exception&) {
            // No thread for it: the run goes on without a progress line.
        }
    }
    // With the line on the same terminal as the results, each result is
    // written whole with the line off the screen.
    const bool sharedTerminal = line && ::isatty(STDOUT_FILENO);

    Output out(stdout);
    const std::unique_ptr<Report> report = Report::make(how.form, out);
    Totals totals;
    bool outOfMemory = false;
    try {
        totals.threads = scanAll(operands, options, [&](const std::string& path, const ScanResult& result) {
            totals.add(result);
            counters.files.fetch_add(1, std::memory_order_relaxed);
            if (result.verdict == ScanVerdict::FlashAccessDetected) counters.detected.fetch_add(1, std::memory_order_relaxed);
            if (result.verdict == ScanVerdict::ScanFailed) counters.failed.fetch_add(1, std::memory_order_relaxed);
            if (how.quiet && result.verdict == ScanVerdict::NoSuspiciousCode) return;
            if (sharedTerminal) {
                terminal.clearThen([&] {
                    report->result(path, result);
                    std::fflush(stdout);
                });
            } else {
                report->result(path, result);
            }
        });
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    line.reset();  // stopped and cleared before anything else reaches stderr
    if (outOfMemory) {
        // The lines so far stand; the rest of the run is lost, and says so.
        std::fputs("vorlane-scan: out of memory; the scan was stopped\n", stderr);
    }
    totals.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals.excluded = excluded.load();
    report->finish(totals);
    const bool written = out.finish();
    if (how.stats) std::fputs(statsText(totals).c_str(), stderr);
    const bool failed = outOfMemory || !written || totals.failed > 0;
    return totals.detected > 0 ? 1 : failed ? 2 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any thread: the parent of the processes that read archives
    // with libarchive, forked while this process is still small.
    vorlane::unpack::startWorkerParent();
    vorlane::unpack::useLocaleForNames();
    // Archive readers convert every member's time with mktime. With TZ unset
    // the C library reads /etc/localtime again at each call, under a lock
    // all threads share; naming that same zone once ends the reading.
    ::setenv("TZ", ":/etc/localtime", 0);
    vorlane::cli::WalkOptions options;
    vorlane::unpack::MemoryBudget budget(std::uint64_t{1} << 30);
    options.budget = &budget;
    options.threads = 0;  // decided below, by the one rule for it
    bool nullSeparated = false;
    bool json = false;
    RunForm how;
    enum class ShowProgress { IfTerminal, Always, Never } showProgress = ShowProgress::IfTerminal;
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
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--stats") {
            how.stats = true;
        } else if (arg == "-q" || arg == "--quiet") {
            how.quiet = true;
        } else if (arg == "--exclude" || arg.rfind("--exclude=", 0) == 0) {
            std::string glob;
            if (arg == "--exclude") {
                if (i + 1 >= argc) return usageError("option '--exclude' needs a pattern");
                glob = argv[++i];
            } else {
                glob = arg.substr(10);
            }
            if (glob.empty()) return usageError("option '--exclude' needs a pattern");
            options.exclude.push_back(glob);
        } else if (arg == "--progress") {
            showProgress = ShowProgress::Always;
        } else if (arg == "--no-progress") {
            showProgress = ShowProgress::Never;
        } else if (arg == "--no-unpack") {
            options.unpack = false;
        } else if (arg == "--max-nesting" || arg.rfind("--max-nesting=", 0) == 0 || arg == "--max-unpacked" ||
                   arg.rfind("--max-unpacked=", 0) == 0 || arg == "--max-memory" || arg.rfind("--max-memory=", 0) == 0 ||
                   arg == "--max-stall" || arg.rfind("--max-stall=", 0) == 0) {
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
            if (name == "--max-stall") {
                unsigned seconds = 0;
                const char* end = value.data() + value.size();
                auto [p, ec] = std::from_chars(value.data(), end, seconds);
                if (ec != std::errc() || p != end || value.empty() || seconds < 1 || seconds > 86400) {
                    return usageError("'" + value + "' is not a number of seconds from 1 to 86400");
                }
                vorlane::unpack::setWorkerStall(std::chrono::seconds(seconds));
            } else if (name == "--max-nesting") {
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
                budget.setTotal(number);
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
    if (json && nullSeparated) return usageError("--json and -0 cannot be used together");
    // One pool for all the run's work, sized once.
    options.threads = vorlane::exec::threadCount(options.threads);
    vorlane::exec::Pool::sizeShared(options.threads);
    options.pool = &vorlane::exec::Pool::shared();

    how.form = json ? Report::Form::Json : nullSeparated ? Report::Form::NullSeparated : Report::Form::Text;
    how.progress = showProgress == ShowProgress::Always                                         ? 2
                   : showProgress == ShowProgress::IfTerminal && ::isatty(STDERR_FILENO) ? 1
                                                                                         : 0;
    const int status = run(operands, options, how);
    vorlane::unpack::stopWorkers();
    return status;
}
