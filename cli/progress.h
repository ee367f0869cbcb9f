// One line on a terminal's stderr that tells how a long run goes, kept up to
// date from a thread of its own, and cleared before anything else is
// written to the terminal, so it never mixes with the results.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vorlane::cli {

// What the run has done so far; written by the scan's threads, read by the
// progress thread, all relaxed.
struct Counters {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> detected{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> bytesRead{0};  // from disk, as it is read
};

// The progress line's place on the terminal, shared by everything that
// writes to it.
class TerminalLine {
public:
    explicit TerminalLine(std::FILE* stream) : stream_(stream) {}
    // Runs `write` with the line cleared off the terminal first.
    void clearThen(const std::function<void()>& write);
    void show(const std::string& text);
    void clear();
    // For a signal handler: clears the line if it is shown, with nothing
    // but a write, and takes no lock.
    void clearFromSignal() const;

private:
    void clearLocked();
    std::mutex mutex_;
    std::FILE* stream_;
    std::atomic<bool> shown_{false};
};

class Progress {
public:
    // For a run over many files, or over one file of `singleSize` bytes
    // (0 when not one file), whose name is `singleName`. Shown after a
    // second of quiet, or at once when asked for.
    Progress(TerminalLine& line, const Counters& counters, std::uint64_t singleSize, std::string singleName,
             bool atOnce);
    // Stops the thread and clears the line.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The text of the line after `elapsed` seconds.
    static std::string text(const Counters& counters, double elapsed, std::uint64_t singleSize,
                            const std::string& singleName, int width);

private:
    void run();

    TerminalLine& line_;
    const Counters& counters_;
    std::uint64_t singleSize_;
    std::string singleName_;
    double quietSeconds_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// The width of the terminal on `stream`, or 80.
int terminalWidth(std::FILE* stream);

}  // namespace vorlane::cli
