#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/report.h"
#include "scan/escape.h"

namespace vorlane::cli {
namespace {

// At most ten updates a second, none in the first second unless asked for.
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr double kQuietSeconds = 1.0;

}  // namespace

int terminalWidth(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void TerminalLine::clearLocked() {
    if (!shown_.load()) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
    shown_ = false;
}

void TerminalLine::clearThen(const std::function<void()>& write) {
    const std::lock_guard lock(mutex_);
    clearLocked();
    write();
}

void TerminalLine::show(const std::string& text) {
    const std::lock_guard lock(mutex_);
    std::fprintf(stream_, "\r%s\033[K", text.c_str());
    std::fflush(stream_);
    shown_ = true;
}

void TerminalLine::clear() {
    const std::lock_guard lock(mutex_);
    clearLocked();
}

void TerminalLine::clearFromSignal() const {
    if (!shown_.load()) return;
    static constexpr char kClear[] = "\r\033[K";
    [[maybe_unused]] const ssize_t ignored = ::write(::fileno(stream_), kClear, sizeof kClear - 1);
}

Progress::Progress(TerminalLine& line, const Counters& counters, std::uint64_t singleSize, std::string singleName,
                   bool atOnce)
    : line_(line),
      counters_(counters),
      singleSize_(singleSize),
      singleName_(std::move(singleName)),
      quietSeconds_(atOnce ? 0 : kQuietSeconds) {
    thread_ = std::thread(&Progress::run, this);
}

Progress::~Progress() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
    line_.clear();
}

std::string Progress::text(const Counters& c, double elapsed, std::uint64_t singleSize, const std::string& singleName,
                           int width) {
    const auto read = static_cast<double>(c.bytesRead.load(std::memory_order_relaxed));
    const std::string rate = humanBytes(elapsed > 0 ? read / elapsed : 0) + "/s";
    char text[512];
    if (singleSize > 0) {
        // The file is read once for its own bytes, and again when what is
        // packed inside it is looked at.
        const auto size = static_cast<double>(singleSize);
        const bool unpacking = read > size;
        const double done = unpacking ? read - size : read;
        const int percent = static_cast<int>(std::min(99.0, done * 100 / size));
        std::snprintf(text, sizeof text, "%s: %s %d%%, %s", escapeName(singleName).c_str(),
                      unpacking ? "unpacking" : "reading", percent, rate.c_str());
    } else {
        std::snprintf(text, sizeof text, "%llu files, %s read, %s, %llu detected, %llu failed",
                      static_cast<unsigned long long>(c.files.load(std::memory_order_relaxed)), humanBytes(read).c_str(),
                      rate.c_str(), static_cast<unsigned long long>(c.detected.load(std::memory_order_relaxed)),
                      static_cast<unsigned long long>(c.failed.load(std::memory_order_relaxed)));
    }
    std::string line = text;
    // One line: never wider than the terminal, so it never wraps.
    if (width > 1 && line.size() >= static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width - 1));
    return line;
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    do {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (elapsed < quietSeconds_) continue;
        lock.unlock();
        line_.show(text(counters_, elapsed, singleSize_, singleName_, terminalWidth(stderr)));
        lock.lock();
    } while (!stop_.wait_for(lock, kPeriod, [&] { return stopping_; }));
}

}  // namespace vorlane::cli
