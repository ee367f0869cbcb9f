#include "unpack/sandbox/worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "unpack/sandbox/worker_process.h"
#include "unpack/sandbox/worker_protocol.h"

namespace vorlane::unpack {
namespace {

using namespace protocol;

struct Pool {
    int parent = -1;
    pid_t parentPid = -1;
    std::mutex spawning;  // one request to the parent at a time
    std::mutex mutex;     // guards the lists, and requests to end a worker
    std::vector<detail::WorkerProcess> idle;
    std::vector<detail::WorkerProcess> live;  // every worker, to end them all
    std::atomic<std::int64_t> stallMillis{10000};
    std::function<bool(detail::WorkerProcess&)> spawner;  // tests' own workers
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: workers may outlive static destruction
    return *p;
}

// Sends SIGKILL through the worker's process descriptor, which cannot
// reach another process whatever became of this one. Without one (a
// kernel before 5.3 has no pidfd_open), the parent of the workers is asked
// to end it: it ends only a child it has not yet waited for, whose pid
// cannot have been reused. With the pool's lock held.
void signalWorker(const detail::WorkerProcess& w) {
    if (w.pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0);
        return;
    }
    const Pool& p = pool();
    if (w.pid <= 0 || p.parent < 0) return;
    const PidMessage request{kKill, {}, static_cast<std::int32_t>(w.pid)};
    sendMessage(p.parent, &request, sizeof request);
}

// Whether a worker kept between archives can take another: it has not
// ended, and has sent nothing since its last archive.
bool ready(const detail::WorkerProcess& w) {
    pollfd fds[2] = {{w.socket, POLLIN, 0}, {w.pidfd, POLLIN, 0}};
    if (::poll(fds, w.pidfd >= 0 ? 2 : 1, 0) < 0) return false;
    return fds[0].revents == 0 && fds[1].revents == 0;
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
    for (const auto& w : p.live) signalWorker(w);
    for (auto& w : p.idle) {
        ::close(w.socket);
        if (w.pidfd >= 0) ::close(w.pidfd);
    }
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

bool spawnWorker(WorkerProcess& worker, std::uint64_t budget, bool images) {
    Pool& p = pool();
    if (p.spawner) {
        if (!p.spawner(worker)) return false;
    } else {
        if (p.parent < 0) return false;
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return false;
        PidMessage answer{};
        int pidfd = -1;
        {
            const std::lock_guard lock(p.spawning);
            const SpawnMessage request{kSpawn, static_cast<std::uint8_t>(images ? 1 : 0), {}, budget};
            const bool asked = sendMessage(p.parent, &request, sizeof request, nullptr, 0, sockets[1]);
            ::close(sockets[1]);
            if (!asked || receiveMessage(p.parent, &answer, sizeof answer, &pidfd) != sizeof answer ||
                answer.tag != kPid || answer.pid <= 0) {
                if (pidfd >= 0) ::close(pidfd);
                ::close(sockets[0]);
                return false;
            }
        }
        worker = {answer.pid, pidfd, sockets[0], images};
    }
    const std::lock_guard lock(p.mutex);
    try {
        p.live.push_back(worker);
    } catch (const std::bad_alloc&) {
        signalWorker(worker);
        ::close(worker.socket);
        if (worker.pidfd >= 0) ::close(worker.pidfd);
        worker = {};
        return false;
    }
    return true;
}

void endWorker(WorkerProcess& w) {
    if (w.socket < 0) return;
    {
        // Off the list before its descriptors are closed, so that no one
        // signals through a descriptor number that was reused meanwhile.
        Pool& p = pool();
        const std::lock_guard lock(p.mutex);
        auto& live = p.live;
        live.erase(std::remove_if(live.begin(), live.end(), [&](const WorkerProcess& o) { return o.socket == w.socket; }),
                   live.end());
        signalWorker(w);
    }
    ::close(w.socket);
    if (w.pidfd >= 0) ::close(w.pidfd);
    w = {};
}

void setWorkerSpawner(std::function<bool(WorkerProcess&)> spawner) { pool().spawner = std::move(spawner); }

bool probeSandbox(WorkerProcess& worker) {
    const OpenMessage probe{kProbe, 0, 0, {}, 0, 0, 0};
    if (!sendMessage(worker.socket, &probe, sizeof probe)) return false;
    unsigned char answer[16];
    return receiveMessage(worker.socket, answer, sizeof answer) > 0;
}

bool takeIdleWorker(WorkerProcess& worker, bool images) {
    Pool& p = pool();
    if (p.spawner) return false;
    const std::lock_guard lock(p.mutex);
    const auto fits = std::find_if(p.idle.rbegin(), p.idle.rend(), [&](const WorkerProcess& w) { return w.images || !images; });
    if (fits == p.idle.rend()) return false;
    worker = *fits;
    p.idle.erase(std::next(fits).base());
    return true;
}

bool keepIdle(const WorkerProcess& worker) {
    Pool& p = pool();
    if (p.spawner) return false;
    const std::lock_guard lock(p.mutex);
    try {
        p.idle.push_back(worker);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool workerReady(const WorkerProcess& worker) { return ready(worker); }

std::chrono::milliseconds workerStall() { return std::chrono::milliseconds(pool().stallMillis.load()); }

}  // namespace detail

}  // namespace vorlane::unpack
