// The least a walk of a tree has to do, as a bound for vorlane-scan -r: list
// each folder through its own descriptor, open, fstat and read each regular
// file in 256 KiB reads, and match. Nothing is sorted, kept in order or
// printed but the count of files with an occurrence; files are handed out
// in runs of 64.
//
//   bound_walker [--private-descriptors] TREE [THREADS]
//
// With --private-descriptors each thread has a descriptor table of its own
// (unshare(CLONE_FILES)), so no thread waits on another's opens and closes;
// a folder's descriptor cannot be shared then, so the thread that lists a
// folder scans its files, and passes its subfolders on by path.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec/threads.h"
#include "scan/flash_stream.h"

namespace {

constexpr std::size_t kRead = 256 << 10;
constexpr std::size_t kRun = 64;

// A folder to list (by its name in its parent), or a run of files of one
// folder. A folder's descriptor stays open while work inside it remains.
using Folder = std::shared_ptr<const int>;
struct Work {
    Folder folder;                   // the parent, or the files' folder
    std::string name;                // of the folder to list; empty for files
    std::vector<std::string> files;
};

Folder adopt(int fd) {
    return Folder(new int(fd), [](const int* f) {
        ::close(*f);
        delete f;
    });
}

bool privateDescriptors = false;
std::mutex mutex;
std::condition_variable ready;
std::vector<Work> queue;
int busy = 0;
std::atomic<long> found{0};

void give(Work w) {
    const std::lock_guard lock(mutex);
    queue.push_back(std::move(w));
    ready.notify_one();
}

bool scan(int folder, const std::string& name, unsigned char* buffer) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool hit = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        vorlane::FlashStream stream;
        for (ssize_t got; !hit && (got = ::read(fd, buffer, kRead)) > 0;) hit = stream.feed(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return hit;
}

// Calls `each(name, type)` for every entry of the folder `fd` but . and ..,
// with the type from the listing or, where it has none, from fstatat.
template <typename Each>
void forEachEntry(int fd, Each each) {
    std::vector<char> names(32 << 10);
    for (ssize_t got; (got = ::getdents64(fd, names.data(), names.size())) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(names.data() + at);
            at += e->d_reclen;
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            each(name, type);
        }
    }
}

// A folder listed and scanned by one thread, its subfolders passed on by
// path, for private descriptor tables.
void listAndScan(const std::string& path, unsigned char* buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    forEachEntry(fd, [&](const std::string& name, unsigned char type) {
        if (type == DT_DIR) give({nullptr, path + "/" + name, {}});
        else if (type == DT_REG) found += scan(fd, name, buffer) ? 1 : 0;
    });
    ::close(fd);
}

void list(const Folder& folder) {
    std::vector<std::string> files;
    forEachEntry(*folder, [&](const std::string& name, unsigned char type) {
        if (type == DT_DIR) {
            give({folder, name, {}});
        } else if (type == DT_REG) {
            files.push_back(name);
            if (files.size() == kRun) {
                give({folder, {}, std::move(files)});
                files.clear();
            }
        }
    });
    if (!files.empty()) give({folder, {}, std::move(files)});
}

void worker() {
    if (privateDescriptors && ::unshare(CLONE_FILES) != 0) std::perror("unshare");
    // Page-aligned, as the scan's own buffer is: copies into a buffer that
    // is not run far slower on some processors.
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
        static_cast<unsigned char*>(std::aligned_alloc(4096, kRead)), &std::free);
    std::unique_lock lock(mutex);
    for (;;) {
        ready.wait(lock, [] { return !queue.empty() || busy == 0; });
        if (queue.empty()) return;
        Work w = std::move(queue.back());
        queue.pop_back();
        ++busy;
        lock.unlock();
        if (privateDescriptors) {
            listAndScan(w.name, buffer.get());
        } else if (w.files.empty()) {
            const int fd = ::openat(*w.folder, w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) list(adopt(fd));
        } else {
            for (const auto& name : w.files) found += scan(*w.folder, name, buffer.get()) ? 1 : 0;
        }
        w = Work{};  // a folder closes with the last work inside it
        lock.lock();
        if (--busy == 0 && queue.empty()) ready.notify_all();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--private-descriptors") {
        privateDescriptors = true;
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fputs("usage: bound_walker [--private-descriptors] TREE [THREADS]\n", stderr);
        return 2;
    }
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : vorlane::exec::availableCpus();
    if (privateDescriptors) {
        give({nullptr, argv[1], {}});
    } else {
        const int root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return 2;
        give({adopt(::dup(root)), ".", {}});
        ::close(root);
    }
    std::vector<std::thread> all;
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) all.emplace_back(worker);
    for (auto& t : all) t.join();
    std::printf("%ld\n", found.load());
    return 0;
}
