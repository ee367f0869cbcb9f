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
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlane::cli {

// What the run has done so far; written by the scan's threads, read by the
// progress thread, all relaxed.
struct Counters {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> detected{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> bytesRead{0};  // from disk, as it is read
};

// The large files being read at the moment, each counting its own bytes
// read, so that the line can tell how far one of them has got. A file's
// bytes go to the run's count when it is done.
class LargeFiles {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string name;
        std::uint64_t size = 0;
        Clock::time_point since;
        std::atomic<std::uint64_t> read{0};  // counted by the scan, from disk
    };
    explicit LargeFiles(std::atomic<std::uint64_t>& runBytes) : runBytes_(runBytes) {}
    // Null when there is no memory for it: the file's bytes are then
    // counted for the run directly.
    Entry* add(std::string name, std::uint64_t size);
    void remove(Entry* entry);

    struct Oldest {
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t read = 0;
        double seconds = 0;  // since it was added
    };
    // The bytes of the run read so far, these files' included, and the one
    // added first, if any.
    std::uint64_t bytesRead(std::optional<Oldest>* oldest = nullptr) const;

private:
    std::atomic<std::uint64_t>& runBytes_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // in the order added
};

// The rate of a count over the last few seconds, from samples taken as it
// grows: a run that slows down shows it at once, instead of an average
// since the start that hardly moves.
class RecentRate {
public:
    explicit RecentRate(double seconds = 3.0) : window_(seconds) {}
    void sample(double time, std::uint64_t count);
    // Per second, over the samples of the window; 0 before two samples.
    double perSecond() const;

private:
    double window_;
    std::vector<std::pair<double, std::uint64_t>> samples_;  // oldest first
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
    // Clears the line for good: nothing shows it again. For the end of the
    // program on a signal.
    void stop();

private:
    void clearLocked();
    std::mutex mutex_;
    std::FILE* stream_;
    bool shown_ = false;
    bool stopped_ = false;
};

// What the line says, and when.
struct ProgressLook {
    // A run over one file of `singleSize` bytes (0 when not one file),
    // whose name is `singleName`.
    std::uint64_t singleSize = 0;
    std::string singleName;
    // Shown after a second of quiet, or at once.
    bool atOnce = false;
};

class Progress {
public:
    // `large` may be null.
    Progress(TerminalLine& line, const Counters& counters, const LargeFiles* large, ProgressLook look);
    // Stops the thread and clears the line.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A large file is named on the line once it has been read this long.
    static constexpr double kLargeFileSeconds = 0.5;

    // The text of the line: the run's counts, or for one file, or a large
    // file of many being read for a while, how far that file has got.
    static std::string text(const Counters& counters, std::uint64_t bytesRead, double rate,
                            const std::optional<LargeFiles::Oldest>& large, const ProgressLook& look, int width);

private:
    void run();

    TerminalLine& line_;
    const Counters& counters_;
    const LargeFiles* large_;
    ProgressLook look_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    RecentRate rate_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// The width of the terminal on `stream`, or 80.
int terminalWidth(std::FILE* stream);

}  // namespace vorlane::cli
