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
#include <vector>

#include "exec/pool.h"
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

// Scans the open regular file `fd` of `size` bytes (its length when opened;
// bytes added later are read by the last range) on up to `threads` of the
// pool's threads, the calling one with `buffer`. Gives what a sequential
// scan gives.
ScanResult scanRanges(int fd, std::uint64_t size, const ScanOptions& options, unsigned threads, ScanBuffer& buffer,
                      exec::Pool& pool) {
    const std::uint64_t rangeSize = std::max<std::uint64_t>(options.rangeSize, 1);
    const std::uint64_t ranges = std::max<std::uint64_t>((size + rangeSize - 1) / rangeSize, 1);
    std::vector<RangeResult> results;
    try {
        results.resize(ranges);
    } catch (const std::bad_alloc&) {
        return scanSequential(fd, size, buffer, options);
    }
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> decidedAt{kNone};  // earliest occurrence or failed read so far

    auto work = [&](ScanBuffer& own) {
        for (std::uint64_t k; (k = next.fetch_add(1)) < ranges;) {
            const std::uint64_t begin = k * rangeSize;
            const bool last = k + 1 == ranges;
            // Each range reads 7 bytes past its end, so no occurrence is cut
            // at a seam; the last one reads to the end of the file.
            RangeResult r = decidedAt.load() <= begin
                                ? RangeResult{RangeResult::Abandoned}
                                : scanSpan(fd, begin, last ? kNone : begin + rangeSize,
                                           last ? kNone : begin + rangeSize + kCarry, own, options, false, &decidedAt);
            if (r.kind == RangeResult::Hit || r.kind == RangeResult::Failed) lowerTo(decidedAt, r.offset);
            results[k] = r;
        }
    };

#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Helpers are tasks on the pool, each with a buffer of its own; one
    // that cannot have one, or that starts once every range is claimed, is
    // done at once. When the pool is busy the calling thread reads them all.
    {
        exec::TaskGroup group(pool);
        const std::uint64_t helpers = std::min<std::uint64_t>({threads, ranges, pool.threads()}) - 1;
        const std::size_t readSize = options.readSize;
        try {
            for (std::uint64_t k = 0; k < helpers; ++k) {
                group.run([&work, &next, ranges, readSize] {
                    if (next.load() >= ranges) return;
                    ScanBuffer own(readSize);
                    if (own.ok()) work(own);
                });
            }
        } catch (const std::bad_alloc&) {
            // Fewer helpers: the ranges are shared among those queued.
        }
        work(buffer);
        group.wait();
    }

    // The first range in file order that is not clean decides, as it would
    // for a single reader going from the start; abandoned ranges only ever
    // come after the deciding one.
    std::uint64_t bytesRead = 0;
    for (const RangeResult& r : results) bytesRead += r.bytesRead;
    for (const RangeResult& r : results) {
        if (r.kind != RangeResult::Clean) return toScanResult(r, bytesRead);
    }
    return toScanResult(RangeResult{}, bytesRead);
}

}  // namespace

ScanResult ScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer) {
    return scanSequential(fd, size, buffer, ScanOptions{});
}

ScanResult ScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer, const ScanOptions& options) {
    if (!buffer.ok()) return {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
    // A rotational disk reads one stream fastest, unless the file is
    // already in memory and the disk is not touched.
    if (options.threads != 1 && size >= options.parallelFrom &&
        !(options.sequentialOnRotationalDisk && onRotationalDisk(fd) && !inPageCache(fd, size))) {
        exec::Pool& pool = options.pool != nullptr ? *options.pool : exec::Pool::shared();
        const unsigned threads = options.threads != 0 ? std::min(options.threads, pool.threads()) : pool.threads();
        if (threads > 1) return scanRanges(fd, size, options, threads, buffer, pool);
    }
    return scanSequential(fd, size, buffer, options);
}

}  // namespace vorlane
