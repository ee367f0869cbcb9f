// A large file read as byte ranges on several threads gives exactly what one
// sequential read gives: verdict, first offset and failure, whatever the
// range size, the read size and the number of threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "scan/matcher.h"
#include "scan/scan_file.h"
#include "test_files.h"

namespace vorlane {
namespace {

using testing::TempDir;

ScanOptions inRanges(std::uint64_t rangeSize, unsigned threads, std::size_t readSize) {
    ScanOptions o;
    o.rangeSize = rangeSize;
    o.threads = threads;
    o.pool = &testing::poolOf(threads);
    o.readSize = readSize;
    o.parallelFrom = 0;  // even small files, so seams are cheap to test
    o.sequentialOnRotationalDisk = false;
    return o;
}

std::string noise(std::size_t n, std::mt19937_64& rng) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng() % 3 == 0 ? "flash:/"[rng() % 7] : rng() & 0xff);
    // Noise must hold no occurrence of its own.
    for (std::size_t at; (at = findFlashReference(reinterpret_cast<const unsigned char*>(s.data()), s.size())) != NotFound;) {
        s[at] = 'F';
    }
    return s;
}

// One occurrence at every offset from 8 bytes before a seam to 1 after it.
TEST(ScanRanges, OccurrenceAtAndAroundEverySeam) {
    TempDir dir;
    std::mt19937_64 rng(11);
    const std::string base = noise(6000, rng);
    for (std::uint64_t range : {9u, 64u, 1000u, 4096u}) {
        for (std::uint64_t seam = range; seam < base.size() && seam <= 3 * range; seam += range) {
            for (int d = -8; d <= 1; ++d) {
                const std::uint64_t at = seam + static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
                std::string data = base;
                data.replace(at, 8, "flash\x01:/");
                const std::string path = dir.write("seam", data);
                for (unsigned threads : {2u, 8u, 16u}) {
                    for (std::size_t readSize : {std::size_t{5}, std::size_t{64}, std::size_t{4096}}) {
                        const ScanResult r = ScanFile(path, inRanges(range, threads, readSize));
                        ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected)
                            << "range " << range << " at " << at << " threads " << threads << " read " << readSize;
                        ASSERT_EQ(r.offset, at) << "range " << range << " threads " << threads << " read " << readSize;
                    }
                }
            }
        }
    }
}

// Random files with several occurrences, against the plain matcher over the
// whole file.
TEST(ScanRanges, AgreesWithTheWholeFileOnRandomFiles) {
    TempDir dir;
    std::mt19937_64 rng(99);
    for (int round = 0; round < 60; ++round) {
        std::string data = noise(rng() % 50000, rng);
        for (int k = static_cast<int>(rng() % 4); k > 0 && data.size() >= 8; --k) {
            data.replace(rng() % (data.size() - 7), 8, "flash0:/");
        }
        const std::string path = dir.write("random", data);
        const std::size_t want = findFlashReference(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        for (std::uint64_t range : {1u, 7u, 8u, 100u, 8192u}) {
            if (range == 1 && data.size() > 2000) continue;  // a read per byte only costs time
            for (unsigned threads : {2u, 3u, 8u}) {
                const ScanResult r = ScanFile(path, inRanges(range, threads, 512));
                ASSERT_EQ(r.verdict, want == NotFound ? ScanVerdict::NoSuspiciousCode : ScanVerdict::FlashAccessDetected)
                    << "round " << round << " range " << range << " threads " << threads;
                if (want != NotFound) {
                    ASSERT_EQ(r.offset, want) << "round " << round << " range " << range;
                }
            }
        }
    }
}

// A failed read decides only when it comes before the first occurrence, as
// it would for a reader going from the start.
TEST(ScanRanges, ReadErrorAgainstOccurrence) {
    TempDir dir;
    const std::uint64_t range = 1000;
    const struct {
        const char* name;
        std::uint64_t failAt;  // a read covering this byte fails
        std::uint64_t occurrenceAt;
        ScanVerdict verdict;
    } cases[] = {
        {"error in an early range, occurrence later", 1500, 7500, ScanVerdict::ScanFailed},
        {"error in the first range", 10, 7500, ScanVerdict::ScanFailed},
        {"occurrence before the error", 7500, 1500, ScanVerdict::FlashAccessDetected},
        {"error in the last range only, no occurrence", 9990, 20000, ScanVerdict::ScanFailed},
        {"error right after the occurrence's range", 2003, 1990, ScanVerdict::ScanFailed},
    };
    for (const auto& c : cases) {
        std::string data(10000, '.');
        if (c.occurrenceAt + 8 <= data.size()) data.replace(c.occurrenceAt, 8, "flash0:/");
        const std::string path = dir.write("faulty", data);
        for (unsigned threads : {2u, 8u, 16u}) {
            ScanOptions options = inRanges(range, threads, 64);
            options.readAt = [&](int fd, void* buffer, std::size_t n, std::uint64_t offset) -> ssize_t {
                if (offset <= c.failAt && c.failAt < offset + n) {
                    errno = EIO;
                    return -1;
                }
                return ::pread(fd, buffer, n, static_cast<off_t>(offset));
            };
            const ScanResult r = ScanFile(path, options);
            EXPECT_EQ(r.verdict, c.verdict) << c.name << ", " << threads << " threads";
            if (c.verdict == ScanVerdict::ScanFailed) {
                EXPECT_EQ(r.failure, ScanFailure::ReadError) << c.name;
            } else {
                EXPECT_EQ(r.offset, c.occurrenceAt) << c.name;
            }
        }
    }
}

TEST(ScanRanges, OneThreadOrOneRange) {
    TempDir dir;
    const std::string path = dir.write("small", "..flash0:/");
    for (unsigned threads : {1u, 4u}) {
        const ScanResult r = ScanFile(path, inRanges(1 << 20, threads, 4096));
        EXPECT_EQ(r.verdict, ScanVerdict::FlashAccessDetected);
        EXPECT_EQ(r.offset, 2u);
    }
}

}  // namespace
}  // namespace vorlane
