// The worker processes that read archives with libarchive: a sandbox that
// ends a worker that opens a file, a watchdog that ends one that stalls or
// makes no progress, a scanner that ends one whose replies are out of
// form, workers ended through their process descriptors, and a run that
// goes on when one dies.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "unpack/core/source.h"
#include "unpack/sandbox/worker.h"
#include "unpack/sandbox/worker_protocol.h"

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
    detail::endWorker(worker);
}

// The process descriptor a worker comes with is its own, and it is ended
// through it; without one, its parent ends it.
TEST(Worker, IsEndedThroughItsProcessDescriptorOrByItsParent) {
    for (const bool withDescriptor : {true, false}) {
        detail::WorkerProcess worker;
        ASSERT_TRUE(detail::spawnWorker(worker, kBudget));
        if (worker.pidfd < 0) {
            // A kernel without them: the parent ends every worker.
            detail::endWorker(worker);
            GTEST_SKIP() << "no process descriptors";
        }
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(worker.pidfd));
        std::string line;
        bool named = false;
        while (std::getline(info, line)) named = named || line == "Pid:\t" + std::to_string(worker.pid);
        EXPECT_TRUE(named);
        if (!withDescriptor) {
            ::close(worker.pidfd);
            worker.pidfd = -1;
        }
        const int pid = worker.pid;
        ASSERT_EQ(::kill(pid, 0), 0);
        detail::endWorker(worker);
        EXPECT_FALSE(alive(pid)) << (withDescriptor ? "by its descriptor" : "by its parent");
    }
}

// A worker kept between archives that has ended meanwhile is seen to have
// ended, and the next archive gets another.
TEST(Worker, AKeptWorkerThatEndedIsReplaced) {
    const int fd = cpioFile(1, 1000);
    int kept = -1;
    {
        FileSource source(fd);
        RemoteArchive remote(nullptr, kBudget);
        ScanFailure why = ScanFailure::None;
        ASSERT_EQ(remote.open(Kind::Cpio, source, 16 << 20, why), RemoteArchive::Opened::Yes);
        ASSERT_EQ(remote.next(why), RemoteArchive::Next::Entry);
        ASSERT_EQ(remote.next(why), RemoteArchive::Next::End);
        kept = remote.workerPid();
    }
    ::kill(kept, SIGKILL);
    ASSERT_FALSE(alive(kept));
    FileSource source(fd);
    RemoteArchive remote(nullptr, kBudget);
    ScanFailure why = ScanFailure::None;
    ASSERT_EQ(remote.open(Kind::Cpio, source, 16 << 20, why), RemoteArchive::Opened::Yes);
    EXPECT_NE(remote.workerPid(), kept);
    EXPECT_EQ(remote.next(why), RemoteArchive::Next::Entry);
    ::close(fd);
}

TEST(Worker, ReadsAnArchiveEntryByEntry) {
    const int fd = cpioFile(3, 300000);
    FileSource source(fd);
    RemoteArchive remote(nullptr, kBudget);
    ScanFailure why = ScanFailure::None;
    ASSERT_EQ(remote.open(Kind::Cpio, source, 16 << 20, why), RemoteArchive::Opened::Yes);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(remote.next(why), RemoteArchive::Next::Entry);
        std::string name(1, 'm');
        name += std::to_string(i);
        EXPECT_EQ(remote.name(), name);
        std::size_t total = 0;
        const unsigned char* block = nullptr;
        for (ssize_t got; (got = remote.data().read(&block)) > 0;) total += static_cast<std::size_t>(got);
        EXPECT_EQ(total, 300000u);
    }
    EXPECT_EQ(remote.next(why), RemoteArchive::Next::End);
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
        ASSERT_EQ(remote.next(why), RemoteArchive::Next::Entry);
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
    EXPECT_EQ(next.next(why), RemoteArchive::Next::Entry);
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
    ASSERT_EQ(remote.next(why), RemoteArchive::Next::Entry);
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

// A stand-in for a worker, in a process of its own at the other end of the
// socket: it takes the archive, sends `once`, then `again` over and over
// (when there is any), and waits to be ended. An empty message is a pause
// of 50 ms.
struct Script {
    const char* label;
    std::vector<std::string> once;
    std::vector<std::string> again;
};

void PrintTo(const Script& script, std::ostream* out) { *out << script.label; }

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) out += static_cast<char>(v);
    return out;
}
std::string reply(unsigned tag, unsigned status = 0, ScanFailure why = ScanFailure::None) {
    return bytes({tag, status, static_cast<unsigned>(why), 0});
}
std::string head(unsigned tag, unsigned flag, const std::string& body) { return bytes({tag, flag}) + body; }
std::string places(std::uint64_t at, std::uint64_t length) {
    const Place place{at, length};
    return head(protocol::kPlaces, 0, std::string(reinterpret_cast<const char*>(&place), sizeof place));
}
std::string beat(std::uint64_t position) {
    const protocol::BeatMessage m{protocol::kBeat, {}, position};
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

[[noreturn]] void playScript(int socket, const Script& script) {
    char job[64];
    if (::recv(socket, job, sizeof job, 0) <= 0) ::_exit(0);
    const auto send = [socket](const std::string& m) {
        if (m.empty()) ::usleep(50000);
        else if (::send(socket, m.data(), m.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    };
    for (const std::string& m : script.once) send(m);
    while (!script.again.empty()) {
        for (const std::string& m : script.again) send(m);
    }
    for (;;) ::pause();
}

// Reads the archive as the scanner does, to the end or the first failure
// that ends it: that failure, or None.
ScanFailure readThrough(RemoteArchive& remote, int fd) {
    FileSource source(fd);
    ScanFailure why = ScanFailure::None;
    if (remote.open(Kind::Cpio, source, 1 << 20, why) != RemoteArchive::Opened::Yes) return why;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        switch (remote.next(why)) {
            case RemoteArchive::Next::End: return ScanFailure::None;
            case RemoteArchive::Next::Fatal: return why;
            case RemoteArchive::Next::Entry: {
                const unsigned char* block = nullptr;
                while (remote.data().read(&block) > 0) {
                }
                break;
            }
            default: break;
        }
    }
    return ScanFailure::None;
}

// While one lives, archives get their workers from `script`, the last
// one's pid in `pid`, and the stall limit is 300 ms.
class FakeWorkers {
public:
    FakeWorkers(const Script& script, int& pid) {
        setWorkerStall(std::chrono::milliseconds(300));
        detail::setWorkerSpawner([&script, &pid](detail::WorkerProcess& w) {
            int sockets[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
            pid = ::fork();
            if (pid == 0) {
                ::close(sockets[0]);
                playScript(sockets[1], script);
            }
            ::close(sockets[1]);
            w = {pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), sockets[0]};
            return true;
        });
    }
    ~FakeWorkers() {
        detail::setWorkerSpawner(nullptr);
        setWorkerStall(std::chrono::seconds(10));
    }
    FakeWorkers(const FakeWorkers&) = delete;
    FakeWorkers& operator=(const FakeWorkers&) = delete;
};

const std::string kOpenedYes = reply(protocol::kOpened, protocol::kYes);
const std::string kEntryA = head(protocol::kEntry, 0, "a");

const Script kOutOfForm[] = {
    {"a reply shorter than its form", {bytes({protocol::kOpened, 0})}, {}},
    {"a reply longer than its form", {kOpenedYes + "x"}, {}},
    {"an unknown tag", {reply(99)}, {}},
    {"a status past its range", {reply(protocol::kOpened, 7)}, {}},
    {"a failure code past the range", {kOpenedYes, reply(protocol::kFailed, 0, static_cast<ScanFailure>(200))}, {}},
    {"a failure no worker comes to", {kOpenedYes, reply(protocol::kFatal, 0, ScanFailure::NestedTooDeep)}, {}},
    {"a failure that names none", {kOpenedYes, reply(protocol::kFailed, 1)}, {}},
    {"a broken entry that names no failure", {kOpenedYes, kEntryA, reply(protocol::kEntryEnd, protocol::kBroken)}, {}},
    {"an opened archive opened again", {kOpenedYes, kOpenedYes}, {}},
    {"data outside an entry", {kOpenedYes, head(protocol::kData, 0, "x")}, {}},
    {"an entry's end outside an entry", {kOpenedYes, reply(protocol::kEntryEnd)}, {}},
    {"an entry inside an entry", {kOpenedYes, kEntryA, kEntryA}, {}},
    {"data of no bytes", {kOpenedYes, kEntryA, head(protocol::kData, 0, "")}, {}},
    {"a hole flag past its range", {kOpenedYes, kEntryA, head(protocol::kData, 2, "x")}, {}},
    {"data past the largest piece", {kOpenedYes, kEntryA, head(protocol::kData, 0, std::string(protocol::kDataPiece + 1, 'x'))}, {}},
    {"a message past any buffer", {kOpenedYes, kEntryA, head(protocol::kData, 0, std::string(200 << 10, 'x'))}, {}},
    {"a name past its limit", {kOpenedYes, head(protocol::kEntry, 0, std::string(protocol::kLongestName + 1, 'n'))}, {}},
    {"a beat shorter than its form", {kOpenedYes, bytes({protocol::kBeat, 0, 0, 0})}, {}},
    {"places past the end of the input", {kOpenedYes, head(protocol::kEntry, protocol::kPlaced, "a"), places(1 << 20, 10)}, {}},
    {"places of no bytes", {kOpenedYes, head(protocol::kEntry, protocol::kPlaced, "a"), places(0, 0)}, {}},
    {"places no entry promised", {kOpenedYes, kEntryA, places(0, 10)}, {}},
    {"an entry that promised places and sends bytes", {kOpenedYes, head(protocol::kEntry, protocol::kPlaced, "a"),
                                                       head(protocol::kData, 0, "x")}, {}},
    {"failed replies without end", {kOpenedYes}, {reply(protocol::kFailed, 1, ScanFailure::UnsupportedArchive)}},
    {"skipped headers without end", {kOpenedYes}, {reply(protocol::kSkipped, 1, ScanFailure::DamagedArchive)}},
    {"empty entries without end", {kOpenedYes}, {kEntryA, reply(protocol::kEntryEnd, protocol::kYes)}},
    {"beats that read nothing new", {kOpenedYes, beat(100)}, {beat(100)}},
    {"beats past the end of the input", {kOpenedYes}, {beat(std::uint64_t{1} << 40)}},
    {"beats before the archive opens", {}, {beat(0)}},
    {"silence", {kOpenedYes}, {}},
};

class FakeWorker : public ::testing::TestWithParam<Script> {};

// Each ends the worker within the stall limit, and what it read is damaged.
TEST_P(FakeWorker, OneOutOfFormOrWithoutProgressIsEnded) {
    int fakePid = -1;
    const int fd = cpioFile(1, 1000);
    const auto start = std::chrono::steady_clock::now();
    ScanFailure why = ScanFailure::None;
    bool lost = false;
    {
        const FakeWorkers fake(GetParam(), fakePid);
        RemoteArchive remote(nullptr, kBudget);
        why = readThrough(remote, fd);
        lost = remote.workerLost();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(why, ScanFailure::DamagedArchive);
    EXPECT_TRUE(lost);
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_GT(fakePid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(fakePid, &status, 0), fakePid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the worker was not ended";
}

INSTANTIATE_TEST_SUITE_P(Replies, FakeWorker, ::testing::ValuesIn(kOutOfForm), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.label; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// The same stand-in, keeping to the form, is read as a worker is; one that
// reads further now and then is not stalled, however long it takes.
TEST(FakeWorker, OneInFormIsRead) {
    Script script{"in form", {kOpenedYes}, {}};
    for (unsigned i = 1; i <= 12; ++i) script.once.insert(script.once.end(), {beat(10 * i), ""});
    script.once.insert(script.once.end(), {kEntryA, head(protocol::kData, 0, "hello"),
                                           reply(protocol::kEntryEnd, protocol::kYes), reply(protocol::kEnd)});
    int pid = -1;
    const int fd = cpioFile(1, 1000);
    {
        const FakeWorkers fake(script, pid);
        FileSource source(fd);
        RemoteArchive remote(nullptr, kBudget);
        ScanFailure why = ScanFailure::None;
        ASSERT_EQ(remote.open(Kind::Cpio, source, 1 << 20, why), RemoteArchive::Opened::Yes);
        ASSERT_EQ(remote.next(why), RemoteArchive::Next::Entry);
        EXPECT_EQ(remote.name(), "a");
        const unsigned char* block = nullptr;
        ASSERT_EQ(remote.data().read(&block), 5);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 5), "hello");
        EXPECT_EQ(remote.data().read(&block), 0);
        EXPECT_EQ(remote.next(why), RemoteArchive::Next::End);
        EXPECT_FALSE(remote.workerLost());
    }
    ::waitpid(pid, nullptr, 0);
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
