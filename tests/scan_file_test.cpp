// ScanFile on real files: verdicts and offsets at every read size, files
// past 4 GiB, and every way a file can fail to be scanned.
#include "scan/scan_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>

#include "scan/matcher.h"
#include "test_files.h"

namespace vorlane {
namespace {

using namespace std::string_literals;
using testing::TempDir;

// Read sizes from the smallest up past the default, around the 7 carried
// bytes and the 64-byte alignment.
const std::size_t kReadSizes[] = {1, 2, 3, 6, 7, 8, 9, 15, 50, 63, 64, 65, 4096, DefaultReadSize};

struct FileCase {
    const char* name;
    std::string bytes;
    ScanVerdict verdict;
    std::uint64_t offset;
};

std::string filler(std::size_t n) { return std::string(n, '.'); }

const std::vector<FileCase>& fileCases() {
    static const std::vector<FileCase> table{
        {"empty file", "", ScanVerdict::NoSuspiciousCode, 0},
        {"fewer than 8 bytes", "flash0:", ScanVerdict::NoSuspiciousCode, 0},
        {"at the start", "flash0:/" + filler(100), ScanVerdict::FlashAccessDetected, 0},
        {"at the very end", filler(100) + "flash0:/", ScanVerdict::FlashAccessDetected, 100},
        {"whole file", "flash0:/", ScanVerdict::FlashAccessDetected, 0},
        {"middle byte 0x00", filler(9) + "flash\0:/"s, ScanVerdict::FlashAccessDetected, 9},
        {"middle byte 0xff", filler(9) + "flash\xff:/", ScanVerdict::FlashAccessDetected, 9},
        {"middle byte newline", filler(9) + "flash\n:/", ScanVerdict::FlashAccessDetected, 9},
        {"middle byte space", filler(9) + "flash :/", ScanVerdict::FlashAccessDetected, 9},
        {"capital letters", "FLASH0:/ Flash0:/ flasH0:/", ScanVerdict::NoSuspiciousCode, 0},
        {"no middle byte", "flash:/", ScanVerdict::NoSuspiciousCode, 0},
        {"two middle bytes", "flash00:/", ScanVerdict::NoSuspiciousCode, 0},
        // Offsets 43 to 49 of a 50-byte block: missed by block-by-block reading.
        {"across the old block boundary", filler(43) + "flash0:/" + filler(60), ScanVerdict::FlashAccessDetected, 43},
        {"ending at byte 51", filler(43) + "flash0:/", ScanVerdict::FlashAccessDetected, 43},
        {"starting at byte 50", filler(49) + "flash0:/", ScanVerdict::FlashAccessDetected, 49},
        {"first of several", filler(70) + "flash1:/" + filler(5) + "flash2:/", ScanVerdict::FlashAccessDetected, 70},
    };
    return table;
}

TEST(ScanFile, VerdictAndOffsetAtEveryReadSize) {
    TempDir dir;
    for (const auto& c : fileCases()) {
        const std::string path = dir.write("case", c.bytes);
        for (std::size_t readSize : kReadSizes) {
            const ScanResult r = ScanFile(path, readSize);
            ASSERT_EQ(r.verdict, c.verdict) << c.name << ", read size " << readSize;
            EXPECT_EQ(r.offset, c.offset) << c.name << ", read size " << readSize;
            EXPECT_EQ(r.failure, ScanFailure::None) << c.name;
        }
    }
}

// Every position of an occurrence relative to a read boundary, for every
// small read size.
TEST(ScanFile, OccurrenceAcrossEveryReadBoundary) {
    TempDir dir;
    for (std::size_t readSize = 1; readSize <= 20; ++readSize) {
        for (std::size_t at = 0; at < 2 * readSize + 8; ++at) {
            const std::string path = dir.write("f", filler(at) + "flash0:/" + filler(3));
            const ScanResult r = ScanFile(path, readSize);
            ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected) << "read " << readSize << " at " << at;
            ASSERT_EQ(r.offset, at) << "read " << readSize;
        }
    }
}

// Random files with planted occurrences, many of them on or across read
// boundaries, compared with the reference matcher over the whole file.
TEST(ScanFile, StreamingAgreesWithWholeBufferSearch) {
    TempDir dir;
    std::mt19937_64 rng(4242);
    const std::size_t readSizes[] = {1, 7, 8, 13, 64, 100, 4096, 65536};
    for (int round = 0; round < 120; ++round) {
        const std::size_t size = round % 4 == 0 ? rng() % 64 : rng() % 200000;
        std::string data(size, '\0');
        for (auto& ch : data) ch = static_cast<char>(rng() % 4 == 0 ? "flash:/"[rng() % 7] : rng() & 0xff);
        const int plants = static_cast<int>(rng() % 4);
        for (int k = 0; k < plants && size >= 8; ++k) {
            std::string occurrence = "flash?:/";
            occurrence[5] = static_cast<char>(rng() & 0xff);
            std::size_t at = rng() % (size - 7);
            if (k == 0 && size > 4096 + 8) at = 4096 - 1 - rng() % 7;  // across a 4096 boundary
            data.replace(at, 8, occurrence);
        }
        const std::string path = dir.write("random", data);
        const std::size_t want = findFlashReference(reinterpret_cast<const unsigned char*>(data.data()), size);
        for (std::size_t readSize : readSizes) {
            if (readSize < 64 && size > 20000) continue;  // tiny reads of big files only cost time
            const ScanResult r = ScanFile(path, readSize);
            if (want == NotFound) {
                ASSERT_EQ(r.verdict, ScanVerdict::NoSuspiciousCode) << "round " << round << " read " << readSize;
            } else {
                ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected) << "round " << round << " read " << readSize;
                ASSERT_EQ(r.offset, want) << "round " << round << " read " << readSize;
            }
        }
    }
}

// A sparse file just past 4 GiB, so positions beyond 32 bits are read.
TEST(ScanFile, SparseFilePastFourGiB) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "reading 8 GiB under ThreadSanitizer takes minutes; the range tests cover the threads";
#endif
    TempDir dir;
    const std::uint64_t size = (std::uint64_t{4} << 30) + 4096 + 3;
    for (bool withOccurrence : {true, false}) {
        const std::string path = (dir.path() / "sparse").string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const char* tail = withOccurrence ? "flash0:/" : "flash0:x";
        ASSERT_EQ(::pwrite(fd, tail, 8, static_cast<off_t>(size - 8)), 8);
        ::close(fd);
        // Once in one stream, once in byte ranges on several threads.
        ScanOptions inRanges;
        inRanges.threads = 4;
        inRanges.sequentialOnRotationalDisk = false;
        for (const ScanResult& r : {ScanFile(path), ScanFile(path, inRanges)}) {
            if (withOccurrence) {
                ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected);
                EXPECT_EQ(r.offset, size - 8);
            } else {
                EXPECT_EQ(r.verdict, ScanVerdict::NoSuspiciousCode);
            }
        }
    }
}

void expectFailure(const std::string& path, ScanFailure why) {
    const ScanResult r = ScanFile(path);
    EXPECT_EQ(r.verdict, ScanVerdict::ScanFailed) << path;
    EXPECT_EQ(r.failure, why) << path << ": " << failureReason(r.failure);
}

TEST(ScanFileFailure, EmptyNameIsNoFileChosen) { expectFailure("", ScanFailure::NoFileChosen); }

TEST(ScanFileFailure, MissingNameIsNotFoundAndLeavesNoFile) {
    TempDir dir;
    const auto missing = dir.path() / "missing.bin";
    expectFailure(missing.string(), ScanFailure::FileNotFound);
    expectFailure((dir.path() / "no-folder" / "x.bin").string(), ScanFailure::FileNotFound);
    EXPECT_FALSE(std::filesystem::exists(missing));
    const std::string plain = dir.write("plain", "x");
    expectFailure(plain + "/under-a-file", ScanFailure::FileNotFound);
    // A zero byte would cut the name short, to a file that exists.
    dir.write("bad", "flash0:/");
    expectFailure((dir.path() / "bad").string() + std::string(1, '\0') + ".txt", ScanFailure::FileNotFound);
}

TEST(ScanFileFailure, FolderAndDeviceAreNotFiles) {
    TempDir dir;
    expectFailure(dir.path().string(), ScanFailure::NotAFile);
    expectFailure("/dev/null", ScanFailure::NotAFile);
}

TEST(ScanFileFailure, FifoReturnsAtOnce) {
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto scan = std::async(std::launch::async, [&] { return ScanFile(fifo); });
    if (scan.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked scan so the test can end, then fail.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
        FAIL() << "scanning a FIFO blocked";
    }
    const ScanResult r = scan.get();
    EXPECT_EQ(r.verdict, ScanVerdict::ScanFailed);
    EXPECT_EQ(r.failure, ScanFailure::NotAFile);
}

TEST(ScanFileFailure, NoReadPermissionIsAccessDenied) {
    if (testing::runningAsRoot()) GTEST_SKIP() << "root reads every file, so permission cannot be denied";
    TempDir dir;
    const std::string path = dir.write("secret", "flash0:/");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    expectFailure(path, ScanFailure::AccessDenied);
}

// /proc/self/mem is a regular file that the process may open, but reading
// from its offset 0, where nothing is mapped, fails with EIO.
TEST(ScanFileFailure, FailedReadIsReadError) {
    if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
    expectFailure("/proc/self/mem", ScanFailure::ReadError);
}

// Opening an entry relative to its folder never goes through a link, so a
// file swapped for a link during a walk is refused, not read; a FIFO is
// refused without blocking.
TEST(OpenRegularFileAt, RefusesLinksAndSpecialFiles) {
    TempDir dir;
    const std::string target = dir.write("target", "flash0:/");
    ASSERT_EQ(::symlink(target.c_str(), (dir.path() / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    const struct {
        const char* name;
        ScanFailure why;
    } refused[] = {{"link", ScanFailure::NotAFile}, {"fifo", ScanFailure::NotAFile}, {"missing", ScanFailure::FileNotFound}};
    for (const auto& c : refused) {
        std::uint64_t size = 0;
        ScanFailure why = ScanFailure::None;
        EXPECT_EQ(openRegularFileAt(dirFd, c.name, size, why), -1) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    std::uint64_t size = 0;
    ScanFailure why = ScanFailure::None;
    const int fd = openRegularFileAt(dirFd, "target", size, why);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, 8u);
    ScanBuffer buffer(16);
    EXPECT_EQ(ScanOpenFile(fd, size, buffer).verdict, ScanVerdict::FlashAccessDetected);
    ::close(fd);
    ::close(dirFd);
}

// A buffer that cannot be had is a failed scan, never an abort or a verdict.
TEST(ScanFileFailure, NoMemoryForTheBufferIsOutOfMemory) {
    TempDir dir;
    const std::string path = dir.write("f", "flash0:/");
    const ScanResult r = ScanFile(path, static_cast<std::size_t>(1) << 60);
    EXPECT_EQ(r.verdict, ScanVerdict::ScanFailed);
    EXPECT_EQ(r.failure, ScanFailure::OutOfMemory);
    EXPECT_EQ(failureReason(r.failure), "Out of Memory.");
}

}  // namespace
}  // namespace vorlane
