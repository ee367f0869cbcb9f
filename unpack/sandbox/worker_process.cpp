#include "unpack/sandbox/worker_process.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "exec/threads.h"
#include "unpack/archives/archive_io.h"
#include "unpack/core/formats.h"
#include "unpack/images/image_entries.h"
#include "unpack/images/sleuth_library.h"
#include "unpack/sandbox/worker_protocol.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORLANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORLANE_SANITIZED 1
#endif
#endif

namespace vorlane::unpack {
namespace {

using namespace protocol;

constexpr auto kBeatEvery = std::chrono::milliseconds(100);
// A worker's own buffers beside its share of memory: libarchive's reading
// buffers and what the C library maps for itself.
constexpr std::uint64_t kWorkerSlack = std::uint64_t{48} << 20;

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// What a worker reads: a descriptor from `base` (`length` bytes of it, or
// all when 0), with pread (a file or a spool) or as it comes (a pipe).
// Every read tells the scanner, at most ten times a second, how far the
// worker has read.
class WorkerInput : public Source {
public:
    WorkerInput(int fd, int socket, bool piped, std::uint64_t base, std::uint64_t length)
        : fd_(fd), socket_(socket), piped_(piped), base_(base), length_(length), buffer_(256 << 10) {}

    ssize_t read(const unsigned char** block) override {
        for (;;) {
            std::size_t want = buffer_.size();
            if (length_ != 0) {
                if (static_cast<std::uint64_t>(position_) >= length_) return 0;
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, length_ - static_cast<std::uint64_t>(position_)));
            }
            const ssize_t got = piped_ ? ::read(fd_, buffer_.data(), want)
                                       : ::pread(fd_, buffer_.data(), want, static_cast<off_t>(base_) + position_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(ScanFailure::ReadError);
            position_ += got;
            furthest_ = std::max(furthest_, position_);
            beat();
            *block = buffer_.data();
            return got;
        }
    }
    bool seekable() const override { return !piped_; }
    std::int64_t seek(std::int64_t offset, int whence) override {
        if (piped_) return -1;
        std::int64_t from = 0;
        if (whence == SEEK_CUR) from = position_;
        if (whence == SEEK_END) from = static_cast<std::int64_t>(size());
        if (offset < -from) return -1;
        position_ = from + offset;
        return position_;
    }
    // The bytes there are to read, from `base` on; 0 when that cannot be told.
    std::uint64_t size() const {
        if (length_ != 0) return length_;
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        return end < 0 || static_cast<std::uint64_t>(end) < base_ ? 0 : static_cast<std::uint64_t>(end) - base_;
    }

private:
    void beat() {
        const auto t = now();
        if (t - lastBeat_ < kBeatEvery) return;
        lastBeat_ = t;
        const BeatMessage m{kBeat, {}, static_cast<std::uint64_t>(furthest_)};
        sendMessage(socket_, &m, sizeof m);
    }

    int fd_, socket_;
    bool piped_;
    std::uint64_t base_, length_;
    std::int64_t position_ = 0;
    std::int64_t furthest_ = 0;
    Block buffer_;
    std::chrono::steady_clock::time_point lastBeat_{};
};

void reply(int socket, Tag tag, std::uint8_t status = 0, ScanFailure why = ScanFailure::None) {
    const ReplyMessage m{tag, status, static_cast<std::uint8_t>(why), 0};
    sendMessage(socket, &m, sizeof m);
}

// Reads one archive and sends it entry by entry; `opened` tells once the
// scanner was told it opened.
// Sends an entry's bytes on; false when they could not all be read.
bool sendData(int socket, Source& data) {
    for (;;) {
        const unsigned char* block = nullptr;
        const ssize_t got = data.read(&block);
        if (got < 0) {
            reply(socket, kEntryEnd, kBroken, data.failure());
            return false;
        }
        if (got == 0) {
            reply(socket, kEntryEnd, data.damaged() ? kDamaged : kYes);
            return true;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t piece = std::min(kDataPiece, static_cast<std::size_t>(got) - at);
            const std::uint8_t dataHead[kHeadSize] = {kData, static_cast<std::uint8_t>(data.hole())};
            if (!sendMessage(socket, dataHead, sizeof dataHead, block + at, piece)) std::_Exit(0);
            at += piece;
        }
    }
}

// This job's share of memory, and no more.
void limitMemory(const OpenMessage& job, std::uint64_t startup) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0) {
        const std::uint64_t wanted = startup + job.memory + kWorkerSlack;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
        ::setrlimit(RLIMIT_AS, &limit);
    }
}

// Every answer of `reader`, as a message; an entry's bytes in pieces, or,
// for a file of `image` whose bytes lie as they are in the input, their
// places, where the scanner reads them. `seen` tells whether any entry was
// read yet.
template <typename Seen>
void sendEntries(int socket, EntryReader& reader, ImageEntries* image, Seen seen) {
    std::vector<Place> places;
    ScanFailure why = ScanFailure::None;
    for (;;) {
        const EntryReader::Next next = reader.next(why);
        const std::uint8_t after = seen() ? 1 : 0;
        switch (next) {
            case EntryReader::Next::Entry: break;
            case EntryReader::Next::End: return reply(socket, kEnd);
            case EntryReader::Next::Skipped: reply(socket, kSkipped, after, why); continue;
            case EntryReader::Next::Failed: reply(socket, kFailed, after, why); continue;
            default: return reply(socket, kFatal, after, why);
        }
        const std::string& name = reader.name();
        const bool encrypted = reader.encrypted();
        const bool placed = !encrypted && image != nullptr && image->piecesAt(places, kMostPlaces);
        const std::uint8_t head[kHeadSize] = {kEntry,
                                              static_cast<std::uint8_t>((encrypted ? kEncrypted : 0) | (placed ? kPlaced : 0))};
        sendMessage(socket, head, sizeof head, name.data(), std::min(name.size(), kLongestName));
        if (encrypted) continue;  // no password is ever tried
        if (!placed) {
            // When the archive can be read no further, the reader says so
            // next, and the scanner stops asking for entries.
            sendData(socket, reader.data());
            continue;
        }
        const std::uint8_t placesHead[kHeadSize] = {kPlaces, 0};
        static_assert(sizeof(Place) == kPlaceSize);
        if (!sendMessage(socket, placesHead, sizeof placesHead, places.data(), places.size() * sizeof(Place))) std::_Exit(0);
        reply(socket, kEntryEnd, kYes);
    }
}

void serveArchive(int socket, const OpenMessage& job, int fd, std::uint64_t startup, bool& opened) {
    limitMemory(job, startup);
    WorkerInput input(fd, socket, job.piped != 0, job.base, job.length);
    ArchiveReader reader(input, formatOf(static_cast<Kind>(job.kind)).enable);
    ScanFailure why = ScanFailure::None;
    switch (reader.open(why)) {
        case ArchiveReader::Opened::Yes: break;
        case ArchiveReader::Opened::NotRecognized: return reply(socket, kOpened, kNotRecognized);
        case ArchiveReader::Opened::Failed: return reply(socket, kOpened, kBroken, why);
    }
    reply(socket, kOpened, kYes);
    opened = true;
    sendEntries(socket, reader, nullptr, [&reader] { return reader.entries() > 0; });
}

// Reads one file system and sends its files as entries, as an archive's.
void serveImage(int socket, const OpenMessage& job, int fd, bool& opened) {
    WorkerInput input(fd, socket, job.piped != 0, job.base, job.length);
    // Read by their places: never handed over through a pipe.
    if (job.piped != 0) return reply(socket, kOpened, kBroken, ScanFailure::UnsupportedArchive);
    ImageOpened how = ImageOpened::Failed;
    ScanFailure why = ScanFailure::None;
    const std::unique_ptr<ImageEntries> entries = openImage(static_cast<Kind>(job.kind), input, input.size(), how, why);
    if (!entries) return reply(socket, kOpened, how == ImageOpened::NotRecognized ? kNotRecognized : kBroken, why);
    reply(socket, kOpened, kYes);
    opened = true;
    sendEntries(socket, *entries, entries.get(), [&entries] { return entries->entries() > 0; });
}

// Memory runs out only where the worker itself allocates: its input's
// buffer, before the archive is opened, and an entry's name, between
// entries. Either way the scanner hears of it in its place.
void serve(int socket, const OpenMessage& job, int fd, std::uint64_t startup) {
    bool opened = false;
    try {
        const Format& format = formatOf(static_cast<Kind>(job.kind));
        if (format.reader == Reader::FileSystem) {
            limitMemory(job, startup);
            serveImage(socket, job, fd, opened);
        } else {
            serveArchive(socket, job, fd, startup, opened);
        }
    } catch (const std::bad_alloc&) {
        if (opened) reply(socket, kFatal, 0, ScanFailure::OutOfMemory);
        else reply(socket, kOpened, kBroken, ScanFailure::OutOfMemory);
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

[[noreturn]] void workerMain(int socket, std::uint64_t mostMemory, bool images) {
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
    // The Sleuth Kit and the libraries it brings, while files may be opened.
    if (images) (void)sleuthLibrary();
    const std::uint64_t startup = exec::addressSpaceInUse();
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


// Ends the worker `pid` on the scanner's request, when the kernel gives no
// process descriptors: only while it is a child of this process not yet
// waited for, so that its pid cannot have gone to another process.
// Children are waited for nowhere but in the parent's loop, between
// requests.
void endChild(pid_t pid) {
    siginfo_t info{};
    if (pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::kill(pid, SIGKILL);
    }
}

void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

[[noreturn]] void parentMain(int socket) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Workers are waited for as they end, so what they used is counted
    // with the program's own; told by a descriptor, so that nothing is
    // waited for while a request is handled.
    sigset_t childEnded, before;
    ::sigemptyset(&childEnded);
    ::sigaddset(&childEnded, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEnded, &before);
    const int ended = ::signalfd(-1, &childEnded, SFD_CLOEXEC | SFD_NONBLOCK);
    for (;;) {
        // Without the descriptor, children are looked for once a second.
        pollfd fds[2] = {{socket, POLLIN, 0}, {ended, POLLIN, 0}};
        const int ready = ::poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 1000);
        if (ended >= 0 && ready > 0 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo drained[8];
            while (::read(ended, drained, sizeof drained) > 0) {
            }
        }
        reapChildren();
        if (ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        SpawnMessage request{};
        int fd = -1;
        const ssize_t got = receiveMessage(socket, &request, sizeof request, &fd);
        if (got <= 0) {
            // The program is done: the workers end with it.
            while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
            std::_Exit(0);
        }
        if (request.tag == kKill && static_cast<std::size_t>(got) == sizeof(PidMessage)) {
            PidMessage kill{};
            std::memcpy(&kill, &request, sizeof kill);
            endChild(kill.pid);
        }
        if (request.tag != kSpawn || fd < 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            if (ended >= 0) ::close(ended);
            ::close(socket);
            workerMain(fd, request.mostMemory, request.images != 0);
        }
        ::close(fd);
        // The child is not waited for before its descriptor is open: it is
        // this one, whatever became of it meanwhile.
        const int pidfd = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
        const PidMessage answer{kPid, {}, static_cast<std::int32_t>(child)};
        sendMessage(socket, &answer, sizeof answer, nullptr, 0, pidfd);
        if (pidfd >= 0) ::close(pidfd);
    }
}

}  // namespace vorlane::unpack
