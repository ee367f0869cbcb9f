// vorlane-scan: scans files for the flash device path form, one line each.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/name_list.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "cli/limits.h"
#include "cli/walk.h"
#include "exec/pool.h"
#include "exec/threads.h"
#include "scan/escape.h"
#include "unpack/deep_scan.h"
#include "unpack/sandbox/worker.h"
#include "vorlane/version.h"

namespace {

using vorlane::ScanResult;
using vorlane::ScanVerdict;
using vorlane::cli::CommandLine;
using vorlane::cli::Report;

// Operands are handed to the walk this many at a time, so that a long
// list from --files-from never has to be held whole.
constexpr std::size_t kOperandsAtATime = 4096;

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

// The size of a single file operand, for the progress line's percentage;
// 0 for anything else.
std::uint64_t singleFileSize(const CommandLine& line) {
    struct stat st {};
    if (line.filesFrom || line.operands.size() != 1 || ::stat(line.operands.front().c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// A test may ask every read of a file's stored bytes to wait (see
// WalkOptions::readDelay): VORLANE_TEST_READ_DELAY_MS, in milliseconds.
std::chrono::milliseconds testReadDelay() {
    const char* text = std::getenv("VORLANE_TEST_READ_DELAY_MS");
    if (text == nullptr) return {};
    return std::chrono::milliseconds(std::min(std::strtol(text, nullptr, 10), 1000L));
}

int run(const CommandLine& line, vorlane::cli::WalkOptions& options) {
    using namespace vorlane::cli;
    const auto start = std::chrono::steady_clock::now();
    Counters counters;
    Skipped skipped;
    LargeFiles largeFiles(counters.bytesRead);
    options.bytesRead = &counters.bytesRead;
    options.skipped = &skipped;
    TerminalLine terminal(stderr);
    clearOnEndingSignal(&terminal);
    struct Detach {
        ~Detach() { clearOnEndingSignal(nullptr); }
    } detach;
    std::uint64_t noFiles = 0;
    options.notice = [&](const std::string& operand, OperandNote note) {
        const std::string name = vorlane::escapeName(operand);
        if (note != OperandNote::FolderWithoutRecursive) ++noFiles;
        terminal.clearThen([&] {
            switch (note) {
                case OperandNote::NoFiles:
                    std::fprintf(stderr, "vorlane-scan: %s: no files to scan\n", name.c_str());
                    break;
                case OperandNote::PseudoFilesystem:
                    std::fprintf(stderr, "vorlane-scan: %s: a pseudo-filesystem; no files to scan\n", name.c_str());
                    break;
                case OperandNote::FolderWithoutRecursive:
                    std::fprintf(stderr, "vorlane-scan: %s: a folder; -r scans the files below it\n", name.c_str());
                    break;
            }
        });
    };

    const bool showProgress = line.progress == CommandLine::ShowProgress::Always ||
                              (line.progress == CommandLine::ShowProgress::IfTerminal && ::isatty(STDERR_FILENO));
    std::unique_ptr<Progress> progress;
    if (showProgress) {
        try {
            ProgressLook look;
            look.singleSize = singleFileSize(line);
            if (look.singleSize > 0) look.singleName = line.operands.front();
            look.atOnce = line.progress == CommandLine::ShowProgress::Always;
            options.largeFiles = &largeFiles;
            progress = std::make_unique<Progress>(terminal, counters, &largeFiles, std::move(look));
        } catch (const std::exception&) {
            // No thread for it: the run goes on without a progress line.
            options.largeFiles = nullptr;
        }
    }
    // With the line on the same terminal as the results, each result is
    // written whole with the line off the screen.
    const bool sharedTerminal = progress && ::isatty(STDOUT_FILENO);

    Output out(stdout);
    const Report::Form form = line.json            ? Report::Form::Json
                              : line.nullSeparated ? Report::Form::NullSeparated
                                                   : Report::Form::Text;
    const std::unique_ptr<Report> report = Report::make(form, out, line.sha256);
    Totals totals;
    const ResultSink sink = [&](const std::string& path, const ScanResult& result, const std::string& sha256) {
        totals.add(result);
        counters.files.fetch_add(1, std::memory_order_relaxed);
        if (result.verdict == ScanVerdict::FlashAccessDetected) counters.detected.fetch_add(1, std::memory_order_relaxed);
        if (result.verdict == ScanVerdict::ScanFailed) counters.failed.fetch_add(1, std::memory_order_relaxed);
        if (line.quiet && result.verdict == ScanVerdict::NoSuspiciousCode) return;
        const auto write = [&] {
            report->result(path, result, sha256);
            if (line.lineBuffered || sharedTerminal) out.flush();
        };
        if (sharedTerminal) terminal.clearThen(write);
        else write();
    };

    bool outOfMemory = false;
    bool listFailed = false;
    try {
        // The operands of the command line, then the names of the list, a
        // batch at a time; a name in the list is always a file's.
        for (std::size_t i = 0; i < line.operands.size(); i += kOperandsAtATime) {
            const auto from = line.operands.begin() + static_cast<std::ptrdiff_t>(i);
            const std::vector<std::string> batch(
                from, from + static_cast<std::ptrdiff_t>(std::min(kOperandsAtATime, line.operands.size() - i)));
            totals.threads = std::max(totals.threads, scanAll(batch, options, sink));
        }
        if (line.filesFrom) {
            NameList list;
            if (!list.open(*line.filesFrom, line.nullSeparated)) {
                listFailed = true;
            } else {
                options.dashIsStdin = false;
                std::vector<std::string> batch;
                while (list.next(batch, kOperandsAtATime)) {
                    totals.threads = std::max(totals.threads, scanAll(batch, options, sink));
                    batch.clear();
                }
                listFailed = !list.error().empty();
            }
            if (listFailed) {
                const std::string name = vorlane::escapeName(*line.filesFrom);
                terminal.clearThen([&] {
                    std::fprintf(stderr, "vorlane-scan: %s: %s\n", name.c_str(),
                                 list.error().empty() ? "cannot be read" : list.error().c_str());
                });
            }
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    progress.reset();  // stopped and cleared before anything else reaches stderr
    if (outOfMemory) {
        // The lines so far stand; the rest of the run is lost, and says so.
        std::fputs("vorlane-scan: out of memory; the scan was stopped\n", stderr);
    }
    totals.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals.excluded = skipped.excluded.load();
    totals.linksNotFollowed = skipped.links.load();
    totals.loops = skipped.loops.load();
    totals.specialFiles = skipped.special.load();
    totals.pseudoFilesystems = skipped.pseudo.load();
    totals.otherFilesystems = skipped.otherFilesystems.load();
    totals.noFiles = noFiles;
    report->finish(totals);
    const bool written = out.finish();
    if (line.stats) std::fputs(statsText(totals).c_str(), stderr);
    // A folder with nothing scanned is no clean folder: an empty or
    // unmounted card must not pass for one.
    const bool failed = outOfMemory || listFailed || !written || totals.failed > 0 || noFiles > 0;
    return totals.detected > 0 ? 1 : failed ? 2 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any thread: the parent of the processes that read archives
    // with libarchive, forked while this process is still small.
    vorlane::unpack::startWorkerParent();
    // Then the signals that end a run, taken by a thread of their own,
    // before any other thread can take them.
    vorlane::cli::takeEndingSignals();
    vorlane::unpack::useLocaleForNames();
    // Archive readers convert every member's time with mktime. With TZ unset
    // the C library reads /etc/localtime again at each call, under a lock
    // all threads share; naming that same zone once ends the reading.
    ::setenv("TZ", ":/etc/localtime", 0);

    CommandLine line;
    const std::string problem = vorlane::cli::parseCommandLine(argc, argv, line);
    if (!problem.empty()) return usageError(problem);
    if (line.action == CommandLine::Action::Help) return printInfo(vorlane::cli::kUsage);
    if (line.action == CommandLine::Action::Version) return printInfo("vorlane-scan " VORLANE_VERSION "\n");

    vorlane::cli::WalkOptions options;
    vorlane::unpack::MemoryBudget budget(line.maxMemory.value_or(vorlane::unpack::kDefaultMemoryBudget));
    options.budget = &budget;
    options.recursive = line.recursive;
    options.followLinks = line.followLinks;
    options.oneFileSystem = line.oneFileSystem;
    options.exclude = line.exclude;
    options.unpack = line.unpack;
    options.sha256 = line.sha256;
    options.readDelay = testReadDelay();
    if (line.maxNesting) options.limits.maxNesting = *line.maxNesting;
    if (line.maxUnpacked) options.limits.maxUnpacked = *line.maxUnpacked;
    if (line.maxStallSeconds) vorlane::unpack::setWorkerStall(std::chrono::seconds(*line.maxStallSeconds));
    // One pool for all the run's work, sized once.
    options.threads = vorlane::exec::threadCount(line.threads, vorlane::cli::kWalkThread);
    vorlane::exec::Pool::sizeShared(options.threads);
    options.pool = &vorlane::exec::Pool::shared();

    const int status = run(line, options);
    vorlane::unpack::stopWorkers();
    return status;
}
