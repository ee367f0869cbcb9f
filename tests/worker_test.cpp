// The worker processes that read archives with libarchive: a sandbox that
// ends a worker that opens a file, a watchdog that ends one that stalls,
// and a run that goes on when one dies.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "unpack/source.h"
#include "unpack/worker.h"

namespace vorlane::unpack {
namespace {

// The budget the workers of these tests are started for.
constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;

// A cpio of `members` members of `size` bytes each, in an unnamed file:
// a format only libarchive reads, so a worker reads it.
int cpioFile(int members, std::size_t size) {
    const int fd = ::memfd_create("cpio", MFD_CLOEXEC);
    archive* a = archive_write_new();
    archive_write_set_format_cpio_newc(a);
    archive_write_open_fd(a, fd);
    const std::string data(size, 'x');
    for (int i = 0; i < members; ++i) {
        archive_entry* e = archive_entry_new();
        std::string name(1, 'm');
        name += std::to_string(i);
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return fd;
}

// Whether the process still runs, two seconds on: gone, or ended and not
// yet waited for, is not running.
bool alive(int pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field;
        for (int f = 0; f < 3 && stat >> field; ++f) {
        }
        if (!stat || field == "Z" || field == "X") return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(Worker, OpeningAFileEndsIt) {
    detail::WorkerProcess worker;
    ASSERT_TRUE(detail::spawnWorker(worker, kBudget));
    EXPECT_FALSE(detail::probeSandbox(worker));
    EXPECT_FALSE(alive(worker.pid));
    ::close(worker.socket);
}

TEST(Worker, ReadsAnArchiveEntryByEntry) {
    const int fd = cpioFile(3, 300000);
    FileSource source(fd);
    RemoteArchive remote(nullptr, kBudget);
    ScanFailure why = ScanFailure::None;
    ASSERT_EQ(remote.open(Kind::Cpio, source, 16 << 20, why), RemoteArchive::Opened::Yes);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(remote.next(why), RemoteArchive::Header::Entry);
        EXPECT_EQ(remote.name(), std::string(1, 'm') + std::to_string(i));
        std::size_t total = 0;
        const unsigned char* block = nullptr;
        for (ssize_t got; (got = remote.data().read(&block)) > 0;) total += static_cast<std::size_t>(got);
        EXPECT_EQ(total, 300000u);
    }
    EXPECT_EQ(remote.next(why), RemoteArchive::Header::End);
    ::close(fd);
}

// A worker stopped in the middle of an entry is ended once it has been
// quiet for the stall limit; the entry is damaged, and the next archive
// gets a new worker.
TEST(Worker, OneThatStallsIsEndedAndTheNextArchiveIsRead) {
    setWorkerStall(std::chrono::milliseconds(300));
    const int fd = cpioFile(2, 4 << 20);
    {
        FileSource source(fd);
        RemoteArchive remote(nullptr, kBudget);
        ScanFailure why = ScanFailure::None;
        ASSERT_EQ(remote.open(Kind::Cpio, source, 16 << 20, why), RemoteArchive::Opened::Yes);
        ASSERT_EQ(remote.next(why), RemoteArchive::Header::Entry);
        const int pid = remote.workerPid();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGSTOP);
        const auto start = std::chrono::steady_clock::now();
        const unsigned char* block = nullptr;
        ssize_t got = 0;
        while ((got = remote.data().read(&block)) > 0) {
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got, -1);
        EXPECT_EQ(remote.data().failure(), ScanFailure::DamagedArchive);
        EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_FALSE(alive(pid));
    }
    FileSource again(fd);
    RemoteArchive next(nullptr, kBudget);
    ScanFailure why = ScanFailure::None;
    ASSERT_EQ(next.open(Kind::Cpio, again, 16 << 20, why), RemoteArchive::Opened::Yes);
    EXPECT_EQ(next.next(why), RemoteArchive::Header::Entry);
    setWorkerStall(std::chrono::seconds(10));
    ::close(fd);
}

// One that dies in the middle of an entry: the entry is damaged.
TEST(Worker, OneThatDiesMakesItsEntryDamaged) {
    const int fd = cpioFile(2, 4 << 20);
    FileSource source(fd);
    RemoteArchive remote(nullptr, kBudget);
    ScanFailure why = ScanFailure::None;
    ASSERT_EQ(remote.open(Kind::Cpio, source, 16 << 20, why), RemoteArchive::Opened::Yes);
    ASSERT_EQ(remote.next(why), RemoteArchive::Header::Entry);
    const unsigned char* block = nullptr;
    ASSERT_GT(remote.data().read(&block), 0);
    ::kill(remote.workerPid(), SIGSEGV);
    ssize_t got = 0;
    while ((got = remote.data().read(&block)) > 0) {
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(remote.data().failure(), ScanFailure::DamagedArchive);
    ::close(fd);
}

}  // namespace
}  // namespace vorlane::unpack

int main(int argc, char** argv) {
    // As the programs do: before any thread.
    if (!vorlane::unpack::startWorkerParent()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    vorlane::unpack::stopWorkers();
    return status;
}
