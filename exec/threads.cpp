#include "exec/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "exec/pool.h"
#include "exec/thread.h"

namespace vorlane::exec {
namespace {

// The quota of the control group at `path` and its parents, in processors,
// or 0 when none is set. cgroup v2 keeps it as "QUOTA PERIOD" in cpu.max.
double cgroupQuota(std::string path) {
    double least = 0;
    for (;;) {
        std::ifstream file("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (file >> quota >> period && quota != "max" && period > 0) {
            const double cpus = std::stod(quota) / period;
            if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
        }
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
    }
    return least;
}

double quotaCpus() {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // "0::/PATH" is the unified (v2) hierarchy.
        if (line.rfind("0::", 0) == 0) {
            try {
                return cgroupQuota(line.substr(3));
            } catch (const std::exception&) {
                return 0;
            }
        }
    }
    return 0;
}

// The most threads that can work at once within the descriptor limit,
// each with the descriptors `needs` says, beside the process's own.
unsigned threadsForDescriptors(const ThreadNeeds& needs) {
    if (needs.descriptors == 0) return 1024;
    const std::size_t limit = descriptorLimit();
    const std::size_t fixed = needs.fixedDescriptors;
    const std::size_t threads = limit > fixed + needs.descriptors ? (limit - fixed) / needs.descriptors : 1;
    return static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, 1024));
}

// The most threads whose stacks and buffers of `perThread` bytes fit in
// half of what the address-space limit leaves, the calling thread
// included; no bound when no limit is set.
unsigned threadsForMemory(std::size_t perThread) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    const std::uint64_t mapped = addressSpaceInUse();
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    if (mapped == 0 || mapped >= cap || perThread == 0) return 1;
    // Half of what is left goes to threads; the rest is for the work itself.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(1 + (cap - mapped) / 2 / perThread, 1, 1024));
}

}  // namespace

unsigned availableCpus() {
    unsigned cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    const double quota = quotaCpus();
    if (quota > 0) cpus = std::min(cpus, static_cast<unsigned>(std::ceil(quota)));
    return std::max(cpus, 1u);
}

std::uint64_t addressSpaceInUse() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (got <= 0 || page <= 0) return 0;
    return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(page);
}

std::size_t descriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

unsigned threadCount(unsigned requested, const ThreadNeeds& needs) {
    const unsigned wanted = requested != 0 ? requested : availableCpus();
    const std::size_t perThread = WorkerThread::stackSize() + needs.bytes;
    return std::clamp(std::min({wanted, threadsForDescriptors(needs), threadsForMemory(perThread)}), 1u, 1024u);
}

Spread spread(Pool* pool, unsigned asked, Amount work, Amount from) {
    if (asked == 1 || work.bytes < from.bytes || work.pieces < from.pieces) return {};
    Pool& on = pool != nullptr ? *pool : Pool::shared();
    const unsigned threads = asked != 0 ? std::min(asked, on.threads()) : on.threads();
    return {threads > 1 ? &on : nullptr, threads};
}

}  // namespace vorlane::exec
