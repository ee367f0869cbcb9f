#include "cli/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vorlane::cli {
namespace {

// Descriptors a thread may hold at once beside the cached folders: a file or
// a folder being listed, and two folders reopened on the way to it.
constexpr std::size_t kPerThread = 4;
// Standard streams, and what libraries open on their own.
constexpr std::size_t kReserved = 16;
// Folder handles kept at the least, however low the limit.
constexpr std::size_t kLeastHandles = 8;

std::size_t descriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// The address space the process maps now, from /proc/self/statm; 0 when it
// cannot be read.
std::size_t mappedBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (got <= 0 || page <= 0) return 0;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) * static_cast<std::size_t>(page);
}

}  // namespace

unsigned threadsForMemory(std::size_t perThread) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    const std::size_t mapped = mappedBytes();
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    if (mapped == 0 || mapped >= cap || perThread == 0) return 1;
    // Half of what is left goes to threads; the rest is for the work itself.
    return static_cast<unsigned>(std::clamp<std::size_t>(1 + (cap - mapped) / 2 / perThread, 1, 1024));
}

unsigned threadsForDescriptors() {
    const std::size_t limit = descriptorLimit();
    const std::size_t fixed = kReserved + kLeastHandles;
    const std::size_t threads = limit > fixed + kPerThread ? (limit - fixed) / kPerThread : 1;
    return static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, 1024));
}

std::size_t folderHandleCap(unsigned threads) {
    const std::size_t half = descriptorLimit() / 2;
    const std::size_t reserve = kPerThread * threads + kReserved;
    return half > reserve + kLeastHandles ? half - reserve : kLeastHandles;
}

}  // namespace vorlane::cli
