#include "scan/ranges.h"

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
#include <thread>
#include <vector>

#include "scan/matcher.h"

namespace vorlane::detail {
namespace {

constexpr std::size_t kCarry = FlashPatternLength - 1;
constexpr std::uint64_t kNone = static_cast<std::uint64_t>(-1);

struct RangeResult {
    enum Kind { Clean, Hit, Failed, Abandoned } kind = Clean;
    std::uint64_t offset = 0;  // of the occurrence, or of the failed read
    int error = 0;
};

// Lowers `target` to `value` if that is smaller.
void lowerTo(std::atomic<std::uint64_t>& target, std::uint64_t value) {
    std::uint64_t seen = target.load();
    while (value < seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// Scans the occurrences that start in [begin, end): reads up to 7 bytes past
// `end` (to the end of the file for the last range) so none is cut at a
// seam. Gives up once an earlier range has decided the result.
RangeResult scanRange(int fd, std::uint64_t begin, std::uint64_t end, bool last, ScanBuffer& buffer,
                      const ScanOptions& options, const std::atomic<std::uint64_t>& decidedAt) {
    unsigned char* const dest = buffer.readArea();
    const std::size_t readSize = buffer.readSize();
    const std::uint64_t limit = last ? kNone : end + kCarry;
    std::size_t carried = 0;
    std::uint64_t pos = begin;
    while (pos < limit) {
        if (decidedAt.load(std::memory_order_relaxed) <= begin) return {RangeResult::Abandoned};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(readSize, limit - pos));
        const ssize_t got = options.readAt ? options.readAt(fd, dest, want, pos)
                                           : ::pread(fd, dest, want, static_cast<off_t>(pos));
        if (got < 0) {
            if (errno == EINTR) continue;
            return {RangeResult::Failed, pos, errno};
        }
        if (got == 0) break;
        const unsigned char* window = dest - carried;
        const std::size_t windowSize = carried + static_cast<std::size_t>(got);
        const std::size_t hit = findFlash(window, windowSize);
        if (hit != NotFound) {
            const std::uint64_t at = pos - carried + hit;
            // One that starts past the end belongs to the next range.
            return at < end || last ? RangeResult{RangeResult::Hit, at} : RangeResult{};
        }
        pos += static_cast<std::uint64_t>(got);
        const std::size_t keep = std::min(windowSize, kCarry);
        std::memmove(dest - keep, window + windowSize - keep, keep);
        carried = keep;
    }
    return {};
}

bool readFlag(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c = '0';
    const bool one = ::read(fd, &c, 1) == 1 && c == '1';
    ::close(fd);
    return one;
}

}  // namespace

unsigned automaticThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, 8u);
}

bool onRotationalDisk(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // A partition's queue belongs to its whole disk, one level up.
    const std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return readFlag(dev + "/queue/rotational") || readFlag(dev + "/../queue/rotational");
}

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

ScanResult scanRanges(int fd, std::uint64_t size, const ScanOptions& options, unsigned threads,
                      ScanBuffer& buffer) {
    const std::uint64_t rangeSize = std::max<std::uint64_t>(options.rangeSize, 1);
    const std::uint64_t ranges = std::max<std::uint64_t>((size + rangeSize - 1) / rangeSize, 1);
    std::vector<RangeResult> results;
    try {
        results.resize(ranges);
    } catch (const std::bad_alloc&) {
        return ScanOpenFile(fd, size, buffer);
    }
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> decidedAt{kNone};  // earliest occurrence or failed read so far

    auto work = [&](ScanBuffer& own) {
        for (std::uint64_t k; (k = next.fetch_add(1)) < ranges;) {
            const std::uint64_t begin = k * rangeSize;
            RangeResult r = decidedAt.load() <= begin
                                ? RangeResult{RangeResult::Abandoned}
                                : scanRange(fd, begin, begin + rangeSize, k + 1 == ranges, own, options, decidedAt);
            if (r.kind == RangeResult::Hit || r.kind == RangeResult::Failed) lowerTo(decidedAt, r.offset);
            results[k] = r;
        }
    };

#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Each helper has a buffer of its own; one that cannot have one, or
    // cannot be started, is done without.
    std::vector<std::thread> helpers;
    std::vector<std::unique_ptr<ScanBuffer>> buffers;
    for (unsigned i = 1; i < threads && i < ranges; ++i) {
        try {
            auto own = std::make_unique<ScanBuffer>(options.readSize);
            if (!own->ok()) break;
            helpers.emplace_back(work, std::ref(*own));
            buffers.push_back(std::move(own));
        } catch (const std::exception&) {
            break;
        }
    }
    work(buffer);
    for (auto& t : helpers) t.join();

    // The first range in file order that is not clean decides, as it would
    // for a single reader going from the start.
    for (const RangeResult& r : results) {
        switch (r.kind) {
            case RangeResult::Clean: continue;
            case RangeResult::Hit: return {ScanVerdict::FlashAccessDetected, r.offset, ScanFailure::None};
            case RangeResult::Failed:
                return {ScanVerdict::ScanFailed, 0,
                        r.error == ENOMEM ? ScanFailure::OutOfMemory : ScanFailure::ReadError};
            case RangeResult::Abandoned: break;  // only ever after the deciding range
        }
        break;
    }
    return {ScanVerdict::NoSuspiciousCode, 0, ScanFailure::None};
}

}  // namespace vorlane::detail
