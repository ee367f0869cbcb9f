#include "unpack/worker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "unpack/archive_io.h"
#include "unpack/budget.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORLANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORLANE_SANITIZED 1
#endif
#endif

namespace vorlane::unpack {
namespace {

enum Tag : std::uint8_t {
    kSpawn = 1,  // to the parent: fork a worker on this socket
    kPid,        // from the parent: its pid
    kOpen,       // to a worker: read this descriptor as an archive
    kOpened,     // from a worker, as each of these below
    kEntry,
    kData,
    kEntryEnd,
    kSkipped,
    kFailed,
    kFatal,
    kEnd,
    kBeat,   // the worker is reading
    kProbe,  // to a worker, in tests: try to open the file named
};

constexpr std::size_t kDataPiece = 128 << 10;  // bytes of an entry in one message at most
constexpr std::size_t kLongestName = 32 << 10;
constexpr std::size_t kMessage = kDataPiece + 64;
constexpr auto kBeatEvery = std::chrono::milliseconds(100);
// A worker's own buffers beside its share of memory: libarchive's reading
// buffers and what the C library maps for itself.
constexpr std::uint64_t kWorkerSlack = std::uint64_t{48} << 20;

struct SpawnMessage {
    std::uint8_t tag;
    std::uint8_t pad[7];
    std::uint64_t mostMemory;  // the largest share any job will ask
};
struct PidMessage {
    std::uint8_t tag;
    std::uint8_t pad[3];
    std::int32_t pid;
};
struct OpenMessage {
    std::uint8_t tag, kind, piped, pad[5];
    std::uint64_t base, memory;
};
// Opened, EntryEnd, Skipped, Failed, Fatal, End, Beat: a tag, a status and a reason.
struct ReplyMessage {
    std::uint8_t tag, status, failure, pad;
};
enum Status : std::uint8_t { kYes, kNotRecognized, kBroken, kDamaged };

bool sendMessage(int socket, const void* head, std::size_t headSize, const void* body = nullptr,
                 std::size_t bodySize = 0, int fd = -1) {
    iovec iov[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = bodySize > 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// One message; a descriptor that came with it goes to `fd` (or is closed
// when not wanted). 0 when the other end is gone.
ssize_t receiveMessage(int socket, void* buffer, std::size_t size, int* fd = nullptr) {
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (fd != nullptr) *fd = -1;
    if (got >= 0 && msg.msg_controllen > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int received = -1;
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
            if (fd != nullptr && *fd < 0) *fd = received;
            else ::close(received);
        }
    }
    return got;
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// ---- The worker's side ----

// What a worker reads: a descriptor from `base`, with pread (a file or a
// spool) or as it comes (a pipe). Every read tells the parent, at most ten
// times a second, that the worker is at work.
class WorkerInput : public Source {
public:
    WorkerInput(int fd, int socket, bool piped, std::uint64_t base)
        : fd_(fd), socket_(socket), piped_(piped), base_(base), buffer_(256 << 10) {}

    ssize_t read(const unsigned char** block) override {
        beat();
        for (;;) {
            const ssize_t got = piped_ ? ::read(fd_, buffer_.data(), buffer_.size())
                                       : ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(base_) + position_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(ScanFailure::ReadError);
            position_ += got;
            *block = buffer_.data();
            return got;
        }
    }
    bool seekable() const override { return !piped_; }
    std::int64_t seek(std::int64_t offset, int whence) override {
        if (piped_) return -1;
        std::int64_t from = 0;
        if (whence == SEEK_CUR) from = position_;
        if (whence == SEEK_END) {
            const off_t end = ::lseek(fd_, 0, SEEK_END);
            if (end < 0 || static_cast<std::uint64_t>(end) < base_) return -1;
            from = end - static_cast<off_t>(base_);
        }
        if (offset < -from) return -1;
        position_ = from + offset;
        return position_;
    }
    void beat() {
        const auto t = now();
        if (t - lastBeat_ < kBeatEvery) return;
        lastBeat_ = t;
        const ReplyMessage m{kBeat, 0, 0, 0};
        sendMessage(socket_, &m, sizeof m);
    }

private:
    int fd_, socket_;
    bool piped_;
    std::uint64_t base_;
    std::int64_t position_ = 0;
    Block buffer_;
    std::chrono::steady_clock::time_point lastBeat_{};
};

void reply(int socket, Tag tag, std::uint8_t status = 0, ScanFailure why = ScanFailure::None) {
    const ReplyMessage m{tag, status, static_cast<std::uint8_t>(why), 0};
    sendMessage(socket, &m, sizeof m);
}

// Reads one archive and sends it entry by entry.
void serve(int socket, const OpenMessage& job, int fd, std::uint64_t startup) {
    // This job's share of memory, and no more.
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0) {
        const std::uint64_t wanted = startup + job.memory + kWorkerSlack;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
        ::setrlimit(RLIMIT_AS, &limit);
    }
    WorkerInput input(fd, socket, job.piped != 0, job.base);
    ArchiveReader reader(input);
    const Format& format = formatOf(static_cast<Kind>(job.kind));
    if (!reader.ok()) return reply(socket, kOpened, kBroken, ScanFailure::OutOfMemory);
    if (format.enable == nullptr || !reader.enable(format.enable)) {
        return reply(socket, kOpened, kBroken, ScanFailure::UnsupportedArchive);
    }
    ScanFailure why = ScanFailure::None;
    switch (reader.open(why)) {
        case ArchiveReader::Opened::Yes: reply(socket, kOpened, kYes); break;
        case ArchiveReader::Opened::NotRecognized: return reply(socket, kOpened, kNotRecognized);
        case ArchiveReader::Opened::Failed: return reply(socket, kOpened, kBroken, why);
    }
    ::archive* a = reader.get();
    for (unsigned index = 1;; ++index) {
        ::archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return reply(socket, kEnd);
        if (r == ARCHIVE_RETRY) {
            --index;
            reply(socket, kSkipped, 0, classify(a));
            continue;
        }
        if (r == ARCHIVE_FATAL || r == ARCHIVE_FAILED) {
            const ScanFailure reason = input.failure() != ScanFailure::None ? input.failure() : classify(a);
            if (r == ARCHIVE_FATAL) return reply(socket, kFatal, 0, reason);
            reply(socket, kFailed, 0, reason);
            continue;
        }
        std::string name = entryName(entry, index);
        if (name.size() > kLongestName) name.resize(kLongestName);
        const bool encrypted = archive_entry_is_encrypted(entry) != 0;
        const std::uint8_t head[2] = {kEntry, static_cast<std::uint8_t>(encrypted)};
        sendMessage(socket, head, sizeof head, name.data(), name.size());
        if (encrypted) continue;  // no password is ever tried
        EntryData data(a, entry);
        for (;;) {
            const unsigned char* block = nullptr;
            const ssize_t got = data.read(&block);
            if (got < 0) {
                reply(socket, kEntryEnd, kBroken, data.failure());
                // The archive can be read no further: said once more, so
                // the scanner stops asking for entries.
                if (data.fatal()) return reply(socket, kFatal, 0, data.failure());
                break;
            }
            if (got == 0) {
                reply(socket, kEntryEnd, data.damaged() ? kDamaged : kYes);
                break;
            }
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const std::size_t piece = std::min(kDataPiece, static_cast<std::size_t>(got) - at);
                const std::uint8_t dataHead[2] = {kData, static_cast<std::uint8_t>(data.hole())};
                if (!sendMessage(socket, dataHead, sizeof dataHead, block + at, piece)) std::_Exit(0);
                at += piece;
            }
        }
    }
}

// What the filter lets a worker do once it has started: read, write and
// seek on the descriptors it holds, map memory, lower or restore its own
// memory limit, and end. Anything else ends the worker.
bool enterSandbox() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) return false;
    const int allowed[] = {
        SCMP_SYS(read),     SCMP_SYS(pread64),      SCMP_SYS(readv),     SCMP_SYS(write),        SCMP_SYS(writev),
        SCMP_SYS(lseek),    SCMP_SYS(close),        SCMP_SYS(fstat),     SCMP_SYS(newfstatat),   SCMP_SYS(recvmsg),
        SCMP_SYS(sendmsg),  SCMP_SYS(mmap),         SCMP_SYS(munmap),    SCMP_SYS(mremap),       SCMP_SYS(mprotect),
        SCMP_SYS(madvise),  SCMP_SYS(brk),          SCMP_SYS(futex),     SCMP_SYS(clock_gettime), SCMP_SYS(getrlimit),
        SCMP_SYS(exit),     SCMP_SYS(exit_group),   SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid),
        SCMP_SYS(gettid),   SCMP_SYS(tgkill),       SCMP_SYS(sched_yield),
    };
    bool ok = true;
    for (const int call : allowed) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
#ifdef VORLANE_SANITIZED
    // The sanitizers' runtimes, in the test builds: AddressSanitizer tells
    // whether memory can be read by writing it to a pipe of its own.
    for (const int call : {SCMP_SYS(pipe2), SCMP_SYS(sigaltstack)}) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    }
#endif
    // Its own memory limit, and only that.
    const scmp_arg_cmp self{0, SCMP_CMP_EQ, 0, 0};
    const scmp_arg_cmp addressSpace{1, SCMP_CMP_EQ, RLIMIT_AS, 0};
    const scmp_arg_cmp prlimitArgs[] = {self, addressSpace};
    const scmp_arg_cmp setrlimitArgs[] = {{0, SCMP_CMP_EQ, RLIMIT_AS, 0}};
    ok = ok && seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, prlimitArgs) == 0;
    ok = ok && seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(setrlimit), 1, setrlimitArgs) == 0;
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

// The address space a worker takes to start, from /proc before the filter.
std::uint64_t addressSpaceInUse() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void workerMain(int socket, std::uint64_t mostMemory) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the socket to the scanner stays open, and standard error for
    // what a sanitizer may have to say.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
    }
    if (socket != 3) {
        ::dup2(socket, 3);
        socket = 3;
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    // What libarchive reaches for on its first use, while it still may:
    // the locale's character tables, the time zone, the converters of
    // names in old archives; kept for the worker's life.
    if (std::setlocale(LC_ALL, "") == nullptr || std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
    std::time_t epoch = 0;
    std::tm local{};
    ::localtime_r(&epoch, &local);
    std::mktime(&local);
    for (const char* charset : {"CP932", "CP437", "CP850", "CP866", "ISO-8859-1"}) (void)::iconv_open("UTF-8", charset);
    {
        ::archive* a = archive_read_new();
        archive_read_support_format_all(a);
        archive_read_free(a);
    }
    const std::uint64_t startup = addressSpaceInUse();
    // The most any job may take, fixed before the filter: within it each
    // job lowers its own limit to its share.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = startup > 0 ? static_cast<rlim_t>(startup + mostMemory + kWorkerSlack) : RLIM_INFINITY;
    ::setrlimit(RLIMIT_AS, &limit);
    if (!enterSandbox()) std::_Exit(0);
    for (;;) {
        OpenMessage job{};
        int fd = -1;
        const ssize_t got = receiveMessage(socket, &job, sizeof job, &fd);
        if (got <= 0) std::_Exit(0);
        if (job.tag == kProbe) {
            // The sandbox ends the worker here.
            ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
            reply(socket, kProbe);
            continue;
        }
        if (static_cast<std::size_t>(got) != sizeof job || job.tag != kOpen || fd < 0) std::_Exit(0);
        serve(socket, job, fd, startup);
        ::close(fd);
    }
}

// The parent of the workers: forks one for each socket it is handed, and
// ends with the program.
void reapWorkers(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

[[noreturn]] void parentMain(int socket) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Workers are waited for as they end, so what they used is counted
    // with the program's own.
    struct sigaction reap {};
    reap.sa_handler = reapWorkers;
    reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &reap, nullptr);
    for (;;) {
        SpawnMessage request{};
        int fd = -1;
        const ssize_t got = receiveMessage(socket, &request, sizeof request, &fd);
        if (got <= 0) {
            // The program is done: the workers end with it.
            while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
            std::_Exit(0);
        }
        if (request.tag != kSpawn || fd < 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(socket);
            workerMain(fd, request.mostMemory);
        }
        ::close(fd);
        const PidMessage answer{kPid, {}, static_cast<std::int32_t>(child)};
        sendMessage(socket, &answer, sizeof answer);
    }
}

// ---- The scanner's side ----

struct Pool {
    int parent = -1;
    pid_t parentPid = -1;
    std::mutex spawning;  // one request to the parent at a time
    std::mutex mutex;     // guards the lists
    std::vector<detail::WorkerProcess> idle;
    std::vector<int> live;  // every worker's pid, to end them all
    std::atomic<std::int64_t> stallMillis{10000};
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: workers may outlive static destruction
    return *p;
}

void forget(const detail::WorkerProcess& w) {
    const std::lock_guard lock(pool().mutex);
    auto& live = pool().live;
    live.erase(std::remove(live.begin(), live.end(), w.pid), live.end());
}

void endWorker(detail::WorkerProcess& w) {
    if (w.pid > 0) ::kill(w.pid, SIGKILL);
    if (w.socket >= 0) ::close(w.socket);
    forget(w);
    w = {};
}

}  // namespace

bool startWorkerParent() {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return false;
    }
    if (child == 0) {
        ::close(sockets[0]);
        parentMain(sockets[1]);
    }
    ::close(sockets[1]);
    pool().parent = sockets[0];
    pool().parentPid = child;
    return true;
}

bool workersAvailable() { return pool().parent >= 0; }

void setWorkerStall(std::chrono::milliseconds stall) { pool().stallMillis.store(stall.count()); }

namespace {

// Waits up to `millis` for the child `pid` to end, and reaps it: true when
// it did. Sleeps on the process's descriptor, so its end is seen at once;
// without one, looks in growing steps.
bool waitForExit(pid_t pid, int millis) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&ended, 1, millis);
        } while (r < 0 && errno == EINTR);
        ::close(fd);
        if (r <= 0) return false;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
    for (int waited = 0, step = 1; waited <= millis; waited += step, step = std::min(step * 2, 50)) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        ::usleep(static_cast<useconds_t>(step) * 1000);
    }
    return false;
}

}  // namespace

void retireIdleWorkers() {
    std::vector<detail::WorkerProcess> idle;
    {
        Pool& p = pool();
        const std::lock_guard lock(p.mutex);
        idle.swap(p.idle);
    }
    for (detail::WorkerProcess& w : idle) endWorker(w);
}

void stopWorkers() {
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    for (const int pid : p.live) ::kill(pid, SIGKILL);
    for (auto& w : p.idle) ::close(w.socket);
    p.idle.clear();
    p.live.clear();
    if (p.parent < 0) return;
    // The parent waits for its workers and ends; it is waited for here, a
    // second at most, so that their use of the machine is the program's.
    ::close(p.parent);
    p.parent = -1;
    if (waitForExit(p.parentPid, 1000)) return;
    ::kill(p.parentPid, SIGKILL);
    ::waitpid(p.parentPid, nullptr, 0);
}

namespace detail {

bool spawnWorker(WorkerProcess& worker, std::uint64_t budget) {
    Pool& p = pool();
    if (p.parent < 0) return false;
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
    PidMessage answer{};
    {
        const std::lock_guard lock(p.spawning);
        const SpawnMessage request{kSpawn, {}, budget};
        const bool asked = sendMessage(p.parent, &request, sizeof request, nullptr, 0, sockets[1]);
        ::close(sockets[1]);
        if (!asked || receiveMessage(p.parent, &answer, sizeof answer) != sizeof answer || answer.tag != kPid ||
            answer.pid <= 0) {
            ::close(sockets[0]);
            return false;
        }
    }
    worker = {answer.pid, sockets[0]};
    const std::lock_guard lock(p.mutex);
    p.live.push_back(worker.pid);
    return true;
}

bool probeSandbox(WorkerProcess& worker) {
    const OpenMessage probe{kProbe, 0, 0, {}, 0, 0};
    if (!sendMessage(worker.socket, &probe, sizeof probe)) return false;
    unsigned char answer[16];
    return receiveMessage(worker.socket, answer, sizeof answer) > 0;
}

}  // namespace detail

class RemoteArchive::Impl : public Source {
public:
    Impl(std::function<bool()> abandoned, std::uint64_t budget)
        : abandoned_(std::move(abandoned)), budget_(budget), buffer_(kMessage) {}
    ~Impl() override {
        if (dataChannel_ >= 0) ::close(dataChannel_);
        if (worker_.pid <= 0) return;
        if (clean_) {
            // Between archives: ready for the next.
            Pool& p = pool();
            const std::lock_guard lock(p.mutex);
            try {
                p.idle.push_back(worker_);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        endWorker(worker_);
    }

    // An idle worker, or a new one when `fresh` or none is idle.
    bool acquire(bool fresh = false) {
        reused_ = false;
        if (!fresh) {
            Pool& p = pool();
            const std::lock_guard lock(p.mutex);
            if (!p.idle.empty()) {
                worker_ = p.idle.back();
                p.idle.pop_back();
                reused_ = true;
                return true;
            }
        }
        return detail::spawnWorker(worker_, budget_);
    }

    // The worker's next message but its beats, with the piped input fed
    // meanwhile; false when it stalled, died or is no longer wanted, and
    // is ended.
    bool next(std::size_t& size) {
        const auto stall = std::chrono::milliseconds(pool().stallMillis.load());
        auto deadline = now() + stall;
        for (;;) {
            if (abandoned_ && abandoned_()) return lost(ScanFailure::ReadError);
            pollfd fds[2] = {{worker_.socket, POLLIN, 0}, {dataChannel_, POLLOUT, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
            const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
            const int ready = ::poll(fds, dataChannel_ >= 0 ? 2 : 1, wait);
            if (ready < 0 && errno != EINTR) return lost(ScanFailure::DamagedArchive);
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = receiveMessage(worker_.socket, buffer_.data(), buffer_.size());
                if (got <= 0) return lost(ScanFailure::DamagedArchive);  // it died
                if (buffer_.data()[0] == kBeat) {
                    deadline = now() + stall;
                    continue;
                }
                size = static_cast<std::size_t>(got);
                return true;
            }
            if (ready > 0 && dataChannel_ >= 0 && (fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) feed();
            if (now() >= deadline) return lost(ScanFailure::DamagedArchive);  // it stalled
        }
    }

    // Writes what the pipe takes of the piped input without waiting.
    void feed() {
        for (;;) {
            if (pendingSize_ == 0) {
                const ssize_t got = piped_->read(&pending_);
                if (got <= 0) {
                    if (got < 0) pipedFailure_ = piped_->failure();
                    ::close(dataChannel_);
                    dataChannel_ = -1;
                    return;
                }
                pendingSize_ = static_cast<std::size_t>(got);
            }
            const ssize_t put = ::send(dataChannel_, pending_, pendingSize_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ::close(dataChannel_);
                    dataChannel_ = -1;
                }
                return;
            }
            pending_ += put;
            pendingSize_ -= static_cast<std::size_t>(put);
        }
    }

    bool lost(ScanFailure why) {
        endWorker(worker_);
        lost_ = why;
        return false;
    }

    // The current entry's bytes.
    ssize_t read(const unsigned char** block) override {
        hole_ = false;
        if (failure_ != ScanFailure::None) return -1;
        if (!inEntry_) return 0;
        std::size_t size = 0;
        if (!next(size)) {
            inEntry_ = false;
            return fail(lost_);
        }
        const unsigned char* m = buffer_.data();
        if (m[0] == kData && size >= 2) {
            hole_ = m[1] != 0;
            *block = m + 2;
            return static_cast<ssize_t>(size - 2);
        }
        inEntry_ = false;
        if (m[0] != kEntryEnd || size < sizeof(ReplyMessage)) return fail(ScanFailure::DamagedArchive);
        const ReplyMessage reply = *reinterpret_cast<const ReplyMessage*>(m);
        if (reply.status == kDamaged) damaged_ = true;
        if (reply.status == kBroken) return fail(static_cast<ScanFailure>(reply.failure));
        return 0;
    }
    bool hole() const override { return hole_; }
    bool damaged() const override { return damaged_; }

    void startEntry(bool withData) {
        inEntry_ = withData;
        damaged_ = false;
        failure_ = ScanFailure::None;
    }

    // Reads what is left of an entry nobody read to its end.
    bool finishEntry() {
        const unsigned char* block = nullptr;
        while (inEntry_ && read(&block) > 0) {
        }
        return worker_.pid > 0;
    }

    detail::WorkerProcess worker_;
    std::function<bool()> abandoned_;
    std::uint64_t budget_;
    Block buffer_;
    int dataChannel_ = -1;
    Source* piped_ = nullptr;
    const unsigned char* pending_ = nullptr;
    std::size_t pendingSize_ = 0;
    ScanFailure pipedFailure_ = ScanFailure::None;
    ScanFailure lost_ = ScanFailure::None;
    bool inEntry_ = false;
    bool hole_ = false;
    bool damaged_ = false;
    bool clean_ = false;  // between archives, ready for another
    bool reused_ = false;  // it read archives before this one
};

RemoteArchive::RemoteArchive(std::function<bool()> abandoned, std::uint64_t budget)
    : impl_(std::make_unique<Impl>(std::move(abandoned), budget)) {}
RemoteArchive::~RemoteArchive() = default;

Source& RemoteArchive::data() { return *impl_; }

int RemoteArchive::workerPid() const { return impl_->worker_.pid; }

RemoteArchive::Opened RemoteArchive::open(Kind kind, Source& source, std::uint64_t memory, ScanFailure& why) {
    Impl& w = *impl_;
    if (!workersAvailable() || !w.acquire()) return Opened::NoWorker;
    // A worker kept from before that is no longer there is replaced, once.
    if (w.reused_ && ::kill(w.worker_.pid, 0) != 0) {
        endWorker(w.worker_);
        if (!w.acquire(true)) return Opened::NoWorker;
    }
    OpenMessage job{kOpen, static_cast<std::uint8_t>(kind), 0, {}, 0, memory};
    int fd = -1;
    std::uint64_t base = 0;
    int channel[2] = {-1, -1};
    if (source.fileView(fd, base)) {
        job.base = base;
    } else {
        // Bytes that are no file go through a socket as the worker takes them.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
            why = ScanFailure::TooManyOpenFiles;
            return Opened::Failed;
        }
        job.piped = 1;
        fd = channel[1];
        w.dataChannel_ = channel[0];
        w.piped_ = &source;
    }
    const bool sent = sendMessage(w.worker_.socket, &job, sizeof job, nullptr, 0, fd);
    if (channel[1] >= 0) ::close(channel[1]);
    std::size_t size = 0;
    if (!sent || !w.next(size)) {
        if (sent) why = w.lost_ == ScanFailure::ReadError ? ScanFailure::ReadError : ScanFailure::DamagedArchive;
        else w.lost(why = ScanFailure::DamagedArchive);
        return Opened::Failed;
    }
    const ReplyMessage reply = *reinterpret_cast<const ReplyMessage*>(w.buffer_.data());
    if (reply.tag != kOpened) {
        w.lost(why = ScanFailure::DamagedArchive);
        return Opened::Failed;
    }
    if (reply.status == kYes) return Opened::Yes;
    w.clean_ = true;
    if (reply.status == kNotRecognized) return Opened::NotRecognized;
    why = w.pipedFailure_ != ScanFailure::None ? w.pipedFailure_ : static_cast<ScanFailure>(reply.failure);
    return Opened::Failed;
}

RemoteArchive::Header RemoteArchive::next(ScanFailure& why) {
    Impl& w = *impl_;
    if (!w.finishEntry()) {
        why = w.lost_;
        return Header::Fatal;
    }
    std::size_t size = 0;
    if (!w.next(size)) {
        why = w.pipedFailure_ != ScanFailure::None ? w.pipedFailure_ : w.lost_;
        return Header::Fatal;
    }
    const unsigned char* m = w.buffer_.data();
    const ReplyMessage reply = size >= sizeof(ReplyMessage) ? *reinterpret_cast<const ReplyMessage*>(m) : ReplyMessage{};
    switch (m[0]) {
        case kEntry:
            if (size < 2) break;
            name_ = std::string(reinterpret_cast<const char*>(m) + 2, reinterpret_cast<const char*>(m) + size);
            encrypted_ = m[1] != 0;
            w.startEntry(!encrypted_);
            return Header::Entry;
        case kSkipped: why = static_cast<ScanFailure>(reply.failure); return Header::Skipped;
        case kFailed: why = static_cast<ScanFailure>(reply.failure); return Header::Failed;
        case kEnd:
            w.clean_ = true;
            // What the pipe still held was cut short for the reader: its
            // source's own failure is the archive's.
            if (w.pipedFailure_ != ScanFailure::None) {
                why = w.pipedFailure_;
                return Header::Fatal;
            }
            return Header::End;
        case kFatal:
            w.clean_ = true;
            why = w.pipedFailure_ != ScanFailure::None ? w.pipedFailure_ : static_cast<ScanFailure>(reply.failure);
            return Header::Fatal;
        default: break;
    }
    w.lost(why = ScanFailure::DamagedArchive);
    return Header::Fatal;
}

}  // namespace vorlane::unpack
