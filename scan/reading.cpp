// How a file's bytes are read for a scan: in one stream, or, for a large
// file that is in memory or on a disk that seeks freely, as byte ranges on
// the pool's threads. Both give the same result.
#include "scan/scan_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "exec/pipeline.h"
#include "exec/pool.h"
#include "exec/threads.h"
#include "scan/file_read.h"
#include "scan/flash_stream.h"
#include "scan/matcher.h"

namespace vorlane {
namespace {

constexpr std::uint64_t kCarry = FlashPatternLength - 1;
constexpr std::uint64_t kNone = static_cast<std::uint64_t>(-1);

struct RangeResult {
    enum Kind { Clean, Hit, Failed, Abandoned } kind = Clean;
    std::uint64_t offset = 0;  // of the occurrence, or of the failed read
    int error = 0;
    std::uint64_t bytesRead = 0;
};

// Lowers `target` to `value` if that is smaller.
void lowerTo(std::atomic<std::uint64_t>& target, std::uint64_t value) {
    std::uint64_t seen = target.load();
    while (value < seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// Reads from `begin` up to `limit`, or to the first read that returns
// nothing, and reports the first occurrence that starts before `end`. With
// `sequential` and no readAt in the options,
// reads go through read() from the descriptor's own offset; positions then
// count from `begin`.
RangeResult scanSpan(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t limit, ScanBuffer& buffer,
                     const ScanOptions& options, bool sequential, const std::atomic<std::uint64_t>* decidedAt) {
    unsigned char* const dest = buffer.readArea();
    const std::size_t readSize = buffer.readSize();
    const ReadAt* readAt = options.readAt ? &options.readAt : nullptr;
    const BlockObserver* observer = options.observer ? &options.observer : nullptr;
    FlashStream stream(begin);
    RangeResult r;
    while (stream.position() < limit) {
        if (decidedAt != nullptr && decidedAt->load(std::memory_order_relaxed) <= begin) {
            r.kind = RangeResult::Abandoned;
            return r;
        }
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
            r.kind = RangeResult::Failed;
            r.offset = stream.position();
            r.error = ECANCELED;
            return r;
        }
        const std::uint64_t pos = stream.position();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(readSize, limit - pos));
        ssize_t got;
        if (readAt != nullptr) {
            do got = (*readAt)(fd, dest, want, pos);
            while (got < 0 && errno == EINTR);
        } else {
            got = readOnce(fd, dest, want, sequential ? kAtCurrentOffset : pos);
        }
        if (got < 0) {
            r.kind = RangeResult::Failed;
            r.offset = pos;
            r.error = errno;
            return r;
        }
        // Only an empty read ends the file: the length seen at open may be
        // stale, and some file systems give less than asked mid-file.
        if (got == 0) break;
        r.bytesRead += static_cast<std::uint64_t>(got);
        if (options.bytesRead != nullptr) options.bytesRead->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        if (observer != nullptr) (*observer)(dest, static_cast<std::size_t>(got), pos);
        if (stream.feed(dest, static_cast<std::size_t>(got))) {
            // One that starts past the end belongs to the next range.
            if (stream.offset() < end) {
                r.kind = RangeResult::Hit;
                r.offset = stream.offset();
            }
            return r;
        }
    }
    return r;
}

ScanResult toScanResult(const RangeResult& r, std::uint64_t bytesRead) {
    ScanResult result;
    switch (r.kind) {
        case RangeResult::Hit: result = {ScanVerdict::FlashAccessDetected, r.offset, ScanFailure::None}; break;
        case RangeResult::Failed:
            result = {ScanVerdict::ScanFailed, 0, readFailure(r.error)};
            break;
        case RangeResult::Clean:
        case RangeResult::Abandoned: result = {ScanVerdict::NoSuspiciousCode, 0, ScanFailure::None}; break;
    }
    result.bytesRead = bytesRead;
    return result;
}

bool readFlag(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c = '0';
    const bool one = ::read(fd, &c, 1) == 1 && c == '1';
    ::close(fd);
    return one;
}

// True when the file lies on a rotational disk, where one sequential
// stream reads fastest.
bool onRotationalDisk(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // A partition's queue belongs to its whole disk, one level up.
    const std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return readFlag(dev + "/queue/rotational") || readFlag(dev + "/../queue/rotational");
}

// True when sampled pages spread over the file are all in the page cache,
// so reading it touches no disk.
bool inPageCache(int fd, std::uint64_t size) {
    if (size == 0 || size > static_cast<std::uint64_t>(static_cast<std::size_t>(-1) / 2)) return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    // Mapping reads nothing; mincore only asks which pages are resident.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    constexpr int kSamples = 64;
    const std::uint64_t pages = (size + static_cast<std::uint64_t>(page) - 1) / static_cast<std::uint64_t>(page);
    bool resident = true;
    for (int i = 0; i < kSamples && resident; ++i) {
        const std::uint64_t p = pages * static_cast<std::uint64_t>(i) / kSamples;
        unsigned char state = 0;
        resident = ::mincore(static_cast<char*>(map) + p * static_cast<std::uint64_t>(page),
                             static_cast<std::size_t>(page), &state) == 0 &&
                   (state & 1) != 0;
    }
    ::munmap(map, static_cast<std::size_t>(size));
    return resident;
}

// Scans the open regular file `fd` from its current offset in one stream,
// to the first read that returns nothing. Reads go through the options'
// readAt when it is set, else through read().
ScanResult scanSequential(int fd, std::uint64_t size, ScanBuffer& buffer, const ScanOptions& options) {
    if (!buffer.ok()) return {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
#ifdef POSIX_FADV_SEQUENTIAL
    if (size > buffer.readSize()) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Offsets count from where the descriptor stands.
    std::uint64_t start = 0;
    if (options.readAt) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at > 0) start = static_cast<std::uint64_t>(at);
    }
    RangeResult r = scanSpan(fd, start, kNone, kNone, buffer, options, true, nullptr);
    if (r.kind == RangeResult::Hit) r.offset -= start;
    return toScanResult(r, r.bytesRead);
}

// Read buffers for the helpers of a range scan, each made once and handed
// on from range to range. Their places are made here, by the calling
// thread, so that a helper's first allocation is the buffer itself: the
// allocator then serves it from the heap it makes for that thread, where a
// buffer asked for after anything smaller would be a mapping of its own,
// faulted in and unmapped again with every large file.
class SpareBuffers {
public:
    SpareBuffers(std::size_t readSize, unsigned threads) : readSize_(readSize), slots_(threads) {
        free_.reserve(threads);
        for (unsigned i = threads; i > 0; --i) free_.push_back(i - 1);
    }

    static constexpr std::size_t kNoBuffer = static_cast<std::size_t>(-1);

    // The place of a buffer this thread may use until it gives it back, or
    // kNoBuffer when none can be had.
    std::size_t take() {
        std::size_t i;
        {
            const std::lock_guard lock(mutex_);
            if (free_.empty()) return kNoBuffer;
            i = free_.back();
            free_.pop_back();
        }
        std::optional<ScanBuffer>& slot = slots_[i];
        if (!slot) slot.emplace(readSize_);
        if (!slot->ok()) {
            slot.reset();
            give(i);
            return kNoBuffer;
        }
        return i;
    }
    ScanBuffer& at(std::size_t i) { return *slots_[i]; }

    void give(std::size_t i) {
        const std::lock_guard lock(mutex_);
        free_.push_back(i);
    }

private:
    const std::size_t readSize_;
    std::mutex mutex_;
    std::vector<std::optional<ScanBuffer>> slots_;
    std::vector<std::size_t> free_;  // the slots no helper holds
};

// One byte range of the file, read by whichever thread is free.
struct Range : exec::Pipeline::Piece {
    std::uint64_t begin = 0;
    bool last = false;
    bool unread = false;  // no buffer could be had for it
    RangeResult result;
};

// Scans the open regular file `fd` of `size` bytes (its length when opened;
// bytes added later are read by the last range) as ranges handed on in
// order on `threads` of the pool's threads, the calling one with `buffer`.
// Gives what a sequential scan gives.
ScanResult scanRanges(int fd, std::uint64_t size, const ScanOptions& options, const exec::Spread& spread,
                      ScanBuffer& buffer) {
    const std::uint64_t rangeSize = std::max<std::uint64_t>(options.rangeSize, 1);
    const std::uint64_t ranges = std::max<std::uint64_t>((size + rangeSize - 1) / rangeSize, 1);
    std::atomic<std::uint64_t> decidedAt{kNone};  // earliest occurrence or failed read so far
    std::atomic<std::uint64_t> bytesRead{0};
    const std::thread::id consumer = std::this_thread::get_id();
    SpareBuffers spare(options.readSize, spread.threads);

    const auto read = [&](Range& range, ScanBuffer& own) {
        const std::uint64_t begin = range.begin;
        // Each range reads 7 bytes past its end, so no occurrence is cut at
        // a seam; the last one reads to the end of the file.
        range.result = decidedAt.load() <= begin
                           ? RangeResult{RangeResult::Abandoned}
                           : scanSpan(fd, begin, range.last ? kNone : begin + rangeSize,
                                      range.last ? kNone : begin + rangeSize + kCarry, own, options, false, &decidedAt);
        range.unread = false;
        if (range.result.kind == RangeResult::Hit || range.result.kind == RangeResult::Failed) {
            lowerTo(decidedAt, range.result.offset);
        }
        bytesRead.fetch_add(range.result.bytesRead);
    };
    // The calling thread reads with its own buffer; a helper that cannot
    // have one leaves its range to the calling thread.
    const auto work = [&](exec::Pipeline::Piece& piece, bool) {
        auto& range = static_cast<Range&>(piece);
        if (std::this_thread::get_id() == consumer) return read(range, buffer);
        const std::size_t own = spare.take();
        range.unread = own == SpareBuffers::kNoBuffer;
        if (range.unread) return;
        read(range, spare.at(own));
        spare.give(own);
    };

#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // A range in flight holds nothing until it is read, so many are cut
    // ahead: a thread that is kept off the processor halfway through a
    // range does not leave the others without work. The calling thread
    // reads while it waits.
    exec::Pipeline pipeline(*spread.pool, {spread.threads, std::size_t{64} * spread.threads, UINT64_MAX, true}, work);
    // The first range in file order that is not clean decides, as it would
    // for a single reader going from the start; abandoned ranges only ever
    // come after the deciding one.
    RangeResult decided;
    for (std::uint64_t cut = 0, taken = 0; taken < ranges; ++taken) {
        for (; cut < ranges && pipeline.room(0); ++cut) {
            auto range = std::make_shared<Range>();
            range->begin = cut * rangeSize;
            range->last = cut + 1 == ranges;
            pipeline.push(std::move(range), 0, exec::Pipeline::Start::Ahead);
        }
        Range& head = pipeline.head<Range>();
        if (head.unread) read(head, buffer);
        const RangeResult r = head.result;
        pipeline.remove();
        if (r.kind != RangeResult::Clean) {
            decided = r;
            break;
        }
    }
    pipeline.stop();
    return toScanResult(decided, bytesRead.load());
}

}  // namespace

ScanResult ScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer) {
    return scanSequential(fd, size, buffer, ScanOptions{});
}

ScanResult ScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer, const ScanOptions& options) {
    if (!buffer.ok()) return {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
    const exec::Spread spread = exec::spread(options.pool, options.threads, {size, 0}, {options.parallelFrom, 0});
    // A rotational disk reads one stream fastest, unless the file is
    // already in memory and the disk is not touched.
    if (spread.parallel() && !(options.sequentialOnRotationalDisk && onRotationalDisk(fd) && !inPageCache(fd, size))) {
        try {
            return scanRanges(fd, size, options, spread, buffer);
        } catch (const std::bad_alloc&) {
            // Without memory to hand ranges on, the file is read in one
            // stream instead.
        }
    }
    return scanSequential(fd, size, buffer, options);
}

}  // namespace vorlane
