// Reads that come back short past a stale length, and allocations that fail
// while a range scan queues its helpers: neither may give a wrong verdict or
// a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <thread>

#include "scan/scan_file.h"
#include "test_files.h"

// The replacements below pair malloc with free; GCC cannot see that through
// the new-expressions it inlines them into.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Fails the n-th allocation through operator new on the thread that arms it,
// so every allocation of a call can be made to fail in turn.
namespace {
thread_local long allocationsBeforeFailure = -1;
thread_local bool failureInjected = false;
}  // namespace

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        failureInjected = true;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorlane {
namespace {

using testing::TempDir;

const std::string kOccurrence = "flash0:/";

// A file system that reports a stale length and hands out a large file in
// small pieces, as FUSE and NFS files still being written do: a read that
// comes back short past the length seen at open is not the end.
TEST(StaleLength, ShortReadsPastTheLengthSeenAtOpenAreNotTheEnd) {
    static constexpr std::size_t kReal = 2 << 20, kStale = 4096, kPiece = 64 << 10, kAt = 1048676;
    std::string data(kReal, '.');
    data.replace(kAt, kOccurrence.size(), kOccurrence);
    TempDir dir;
    const std::string path = dir.write("growing", data);
    const ReadAt inPieces = [](int fd, void* buffer, std::size_t n, std::uint64_t offset) -> ssize_t {
        return ::pread(fd, buffer, std::min(n, kPiece), static_cast<off_t>(offset));
    };
    const struct {
        const char* name;
        unsigned threads;
    } cases[] = {{"sequential", 1}, {"in ranges", 4}};
    for (const auto& c : cases) {
        ScanOptions options;
        options.threads = c.threads;
        options.pool = &testing::poolOf(c.threads);
        options.parallelFrom = 0;
        options.rangeSize = 1000;
        options.sequentialOnRotationalDisk = false;
        options.readAt = inPieces;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ScanBuffer buffer;
        const ScanResult r = ScanOpenFile(fd, kStale, buffer, options);
        ::close(fd);
        EXPECT_EQ(r.verdict, ScanVerdict::FlashAccessDetected) << c.name;
        EXPECT_EQ(r.offset, kAt) << c.name;
    }
}

// The same through the plain read() path, on a pipe whose writer hands the
// bytes over in pieces while the reader was told of a 4096-byte file.
TEST(StaleLength, PlainReadsGoOnToAnEmptyRead) {
    constexpr std::size_t kPiece = 64 << 10, kPieces = 32, kAt = 1048676;
    std::string data(kPiece * kPieces, '.');
    data.replace(kAt, kOccurrence.size(), kOccurrence);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::signal(SIGPIPE, SIG_IGN);  // the reader stops at the occurrence
    std::thread writer([&] {
        for (std::size_t i = 0; i < kPieces; ++i) {
            if (::write(fds[1], data.data() + i * kPiece, kPiece) != static_cast<ssize_t>(kPiece)) break;
        }
        ::close(fds[1]);
    });
    ScanBuffer buffer;
    const ScanResult r = ScanOpenFile(fds[0], 4096, buffer);
    ::close(fds[0]);  // the writer stops at a broken pipe if the reader quit early
    writer.join();
    EXPECT_EQ(r.verdict, ScanVerdict::FlashAccessDetected);
    EXPECT_EQ(r.offset, kAt);
}

// Every allocation of a range scan fails in turn: the scan does with fewer
// helpers, and each helper's buffer outlives the helper.
TEST(RangeScan, EachFailedAllocationStillGivesTheVerdict) {
    TempDir dir;
    std::string data(64 << 10, '.');
    data.replace(60000, kOccurrence.size(), kOccurrence);
    const std::string path = dir.write("ranged", data);
    ScanOptions options;
    options.threads = 8;
    options.pool = &testing::poolOf(8);
    options.parallelFrom = 0;
    options.rangeSize = 4096;
    options.readSize = 512;
    options.sequentialOnRotationalDisk = false;
    int injected = 0;
    for (long n = 0;; ++n) {
        failureInjected = false;
        allocationsBeforeFailure = n;
        const ScanResult r = ScanFile(path, options);
        allocationsBeforeFailure = -1;
        ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected) << "allocation " << n << " failed";
        ASSERT_EQ(r.offset, 60000u) << "allocation " << n << " failed";
        if (!failureInjected) break;
        ++injected;
    }
    EXPECT_GE(injected, 3);  // the list of results and the helpers queued on the pool
}

}  // namespace
}  // namespace vorlane
