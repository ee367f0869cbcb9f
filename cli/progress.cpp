/*
 * Counts the bytes a run reads and shows them on a status line redrawn by a background thread. In
 * each period Progress::run takes the total from LargeFiles, or from the plain counter without
 * one, feeds it to RecentRate, lets text build the line and hands it to TerminalLine. RecentRate
 * has no lock, since only that thread uses it here; the other classes have a mutex each. A
 * Progress must be destroyed before the TerminalLine and counters it refers to.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "cli/report.h"
#include "scan/escape.h"

namespace vorlane::cli {
namespace {

// At most ten updates a second, none in the first second unless asked for.
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr double kQuietSeconds = 1.0;

// "reading 42%" or, once the bytes read pass the file's size, "unpacking
// 42%": a file is read once for its own bytes, and again when what is
// packed inside it is looked at.
std::string howFar(std::uint64_t read, std::uint64_t size) {
    const auto done = static_cast<double>(read);
    const auto whole = static_cast<double>(size);
    const bool unpacking = done > whole;
    // For a size of 1000, 420 bytes read give 42% reading, and 1420 give (1420 - 1000) * 100 /
    // 1000 = 42% unpacking. A total of 2500 would give 150, hence the cap. The size must not be 0;
    // text checks that first.
    const int percent = static_cast<int>(std::min(99.0, (unpacking ? done - whole : done) * 100 / whole));
    return (unpacking ? "unpacking " : "reading ") + std::to_string(percent) + "%";
}

}  // namespace

int terminalWidth(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

LargeFiles::Entry* LargeFiles::add(std::string name, std::uint64_t size) {
    try {
        const std::lock_guard lock(mutex_);
        Entry& entry = entries_.emplace_back();
        entry.name = std::move(name);
        entry.size = size;
        entry.since = Clock::now();
        // The list never moves its elements, so this pointer holds until remove, whatever else is
        // added or removed.
        return &entry;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void LargeFiles::remove(Entry* entry) {
    if (entry == nullptr) return;
    const std::lock_guard lock(mutex_);
    // Added under the lock that bytesRead sums under, so a reader finds these bytes either in the
    // entry or in the run's count, never in both or neither.
    runBytes_.fetch_add(entry->read.load(), std::memory_order_relaxed);
    entries_.remove_if([entry](const Entry& e) { return &e == entry; });
}

std::uint64_t LargeFiles::bytesRead(std::optional<Oldest>* oldest) const {
    const std::lock_guard lock(mutex_);
    std::uint64_t total = runBytes_.load(std::memory_order_relaxed);
    for (const Entry& e : entries_) total += e.read.load(std::memory_order_relaxed);
    if (oldest != nullptr) {
        oldest->reset();
        if (!entries_.empty()) {
            const Entry& e = entries_.front();
            // Copied, because the entry may be gone once the lock is released. If the copy finds
            // no memory, *oldest stays empty and the total is still right.
            try {
                *oldest = Oldest{e.name, e.size, e.read.load(std::memory_order_relaxed),
                                 std::chrono::duration<double>(Clock::now() - e.since).count()};
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return total;
}

void RecentRate::sample(double time, std::uint64_t count) {
    try {
        samples_.emplace_back(time, count);
    } catch (const std::bad_alloc&) {
        return;  // the rate stays as the samples so far give it
    }
    // Keep one sample at or before the window's start, so that the rate
    // always covers the whole window once there is one.
    std::size_t drop = 0;
    while (drop + 1 < samples_.size() && samples_[drop + 1].first <= time - window_) ++drop;
    // With a 3 s window and a sample each second, the one at 5 s leaves the sample at 2 s in
    // front.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

double RecentRate::perSecond() const {
    if (samples_.size() < 2) return 0;
    const auto& [t0, c0] = samples_.front();
    const auto& [t1, c1] = samples_.back();
    // No time passed or a count that went back gives 0; the unsigned difference would otherwise
    // wrap to a huge number.
    return t1 > t0 && c1 >= c0 ? static_cast<double>(c1 - c0) / (t1 - t0) : 0;
}

void TerminalLine::clearLocked() {
    if (!shown_) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    shown_ = false;
}

// `write` runs with the mutex held, so show cannot redraw the line in the middle of it. It must
// not call this object's methods, as the mutex is not recursive.
void TerminalLine::clearThen(const std::function<void()>& write) {
    const std::lock_guard lock(mutex_);
    clearLocked();
    write();
}

void TerminalLine::show(const std::string& text) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::fprintf(stream_, "\r%s\033[K", text.c_str());
    std::fflush(stream_);
    shown_ = true;
}

void TerminalLine::clear() {
    const std::lock_guard lock(mutex_);
    clearLocked();
}

void TerminalLine::stop() {
    const std::lock_guard lock(mutex_);
    clearLocked();
    stopped_ = true;
}

Progress::Progress(TerminalLine& line, const Counters& counters, const LargeFiles* large, ProgressLook look)
    : line_(line), counters_(counters), large_(large), look_(std::move(look)) {
    // Started in the body, when all members are initialised, since run uses them at once.
    thread_ = std::thread(&Progress::run, this);
}

Progress::~Progress() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, or the notification could fall between run's check of stopping_ and
        // its wait and be lost until the period ends.
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
    line_.clear();
}

std::string Progress::text(const Counters& c, std::uint64_t bytesRead, double rate,
                           const std::optional<LargeFiles::Oldest>& large, const ProgressLook& look, int width) {
    const std::string perSecond = humanBytes(rate) + "/s";
    const auto count = [](const std::atomic<std::uint64_t>& n) {
        return static_cast<unsigned long long>(n.load(std::memory_order_relaxed));
    };
    char text[512];
    if (look.singleSize > 0) {
        std::snprintf(text, sizeof text, "%s: %s, %s", escapeName(look.singleName).c_str(),
                      howFar(bytesRead, look.singleSize).c_str(), perSecond.c_str());
    } else if (large && large->size > 0 && large->seconds >= kLargeFileSeconds) {
        std::snprintf(text, sizeof text, "%s: %s, %s; %llu %s done, %llu detected, %llu failed",
                      escapeName(large->name).c_str(), howFar(large->read, large->size).c_str(), perSecond.c_str(),
                      count(c.files), count(c.files) == 1 ? "file" : "files", count(c.detected), count(c.failed));
    } else {
        std::snprintf(text, sizeof text, "%llu files, %s read, %s, %llu detected, %llu failed", count(c.files),
                      humanBytes(static_cast<double>(bytesRead)).c_str(), perSecond.c_str(), count(c.detected),
                      count(c.failed));
    }
    std::string line = text;
    // One line: never wider than the terminal, so it never wraps.
    if (width > 1 && line.size() >= static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width - 1));
    return line;
}

void Progress::run() {
    const double quiet = look_.atOnce ? 0 : kQuietSeconds;
    std::unique_lock lock(mutex_);
    do {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::optional<LargeFiles::Oldest> oldest;
        const std::uint64_t read = large_ != nullptr ? large_->bytesRead(&oldest)
                                                     : counters_.bytesRead.load(std::memory_order_relaxed);
        rate_.sample(elapsed, read);
        // In a do-while loop, continue goes on to the wait below. The sample is already taken, so
        // the rate has a history when the quiet time ends.
        if (elapsed < quiet) continue;
        // Not held while the terminal is written to, so the destructor can set stopping_
        // meanwhile; the wait checks it before it sleeps.
        lock.unlock();
        try {
            line_.show(text(counters_, read, rate_.perSecond(), oldest, look_, terminalWidth(stderr)));
        } catch (const std::bad_alloc&) {
            // No line this time; the next period tries again.
        }
        lock.lock();
    } while (!stop_.wait_for(lock, kPeriod, [&] { return stopping_; }));
}

}  // namespace vorlane::cli
