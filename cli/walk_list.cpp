// Listing one folder through its handle: the entries are read with
// getdents64 straight from the handle, which stays open for them, sorted
// by name bytes, and queued as tasks.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "cli/walk_run.h"
#include "scan/file_read.h"

namespace vorlane::cli {
namespace {

bool shortOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

// Whether `name` matches a glob of --exclude; counted when it does.
bool Walk::excluded(const char* name) {
    for (const std::string& glob : options_.exclude) {
        if (::fnmatch(glob.c_str(), name, 0) == 0) {
            if (options_.excluded != nullptr) options_.excluded->fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// Opens the folder entry `n`: an operand as named, even through a link, and
// anything below through its parent's handle, never through a link. On
// failure gives -1, with errno in `err` or the parent's failure.
int Walk::openFolder(Node* n, int& err, ScanFailure& parentWhy) {
    struct Attempt {
        int fd;
        int err;
        ScanFailure parentWhy;
        bool shortOfDescriptors;
    };
    const Attempt a = retryingDescriptors([&] {
        Attempt t{-1, 0, ScanFailure::None, false};
        if (n->operand) {
            do {
                t.fd = ::open(n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            } while (t.fd < 0 && errno == EINTR);
            t.err = errno;
            t.shortOfDescriptors = t.fd < 0 && shortOfDescriptors(t.err);
            return t;
        }
        const FolderHandles::Ref parent = handles_.acquire(n->parent);
        if (parent.fd >= 0) {
            do {
                t.fd = ::openat(parent.fd, n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            } while (t.fd < 0 && errno == EINTR);
            t.err = errno;
            t.shortOfDescriptors = t.fd < 0 && shortOfDescriptors(t.err);
        } else {
            t.parentWhy = parent.why;
            t.shortOfDescriptors = parent.why == ScanFailure::TooManyOpenFiles;
        }
        handles_.release(parent, t.shortOfDescriptors ? 0 : 1);
        return t;
    });
    err = a.err;
    parentWhy = a.parentWhy;
    return a.fd;
}

TaskEnd Walk::listFolder(Node* n, ThreadState& state) {
    // The buffer first: a thread without one hands the listing back before
    // it has touched anything.
    std::vector<char>* names = nullptr;
    try {
        names = &state.listBuffer();
    } catch (const std::bad_alloc&) {
        if (!alone()) return TaskEnd::HandedBack;
    }
    int err = 0;
    ScanFailure parentWhy = ScanFailure::None;
    const int fd = names != nullptr ? openFolder(n, err, parentWhy) : -1;
    if (fd < 0) {
        // Listed as a folder but now a link or a file: changed under the walk.
        const bool changed = !n->operand && (err == ELOOP || err == ENOTDIR);
        n->out.hasLine = true;
        n->out.result = failedWith(names == nullptr                 ? ScanFailure::OutOfMemory
                           : parentWhy != ScanFailure::None ? parentWhy
                           : changed                        ? ScanFailure::NotAFile
                                                            : failureFromErrno(err));
        finish(n);
        return TaskEnd::Finished;
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int why = errno;
        ::close(fd);
        n->out.hasLine = true;
        n->out.result = failedWith(failureFromErrno(why));
        finish(n);
        return TaskEnd::Finished;
    }
    n->handle.dev = st.st_dev;
    n->handle.ino = st.st_ino;

    // The entries are read straight from the folder's handle, which then
    // stays open for them: no second descriptor, no directory stream.
    std::vector<std::unique_ptr<Node>> entries;
    int listError = 0;
    try {
        for (int interrupted = 0;;) {
            const ssize_t got = ::getdents64(fd, names->data(), names->size());
            if (got < 0) {
                if (errno == EINTR && ++interrupted < 100) continue;
                listError = errno;
                break;
            }
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const dirent64*>(names->data() + at);
                at += e->d_reclen;
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (excluded(name)) continue;
                auto entry = std::make_unique<Node>();
                unsigned char type = e->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat est {};
                    if (::fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                        entry->out.hasLine = true;
                        entry->out.result = failedWith(failureFromErrno(errno));
                        entry->out.done.store(true);
                    } else if (S_ISDIR(est.st_mode)) {
                        type = DT_DIR;
                    } else if (S_ISREG(est.st_mode)) {
                        type = DT_REG;
                    }
                }
                // Links, FIFOs, devices and sockets inside a folder are skipped.
                if (!entry->out.done.load() && type != DT_DIR && type != DT_REG) continue;
                entry->folder = type == DT_DIR;
                entry->name = name;
                entries.push_back(std::move(entry));
            }
        }
    } catch (const std::bad_alloc&) {
        listError = ENOMEM;
    }
    if (listError == ENOMEM && !alone()) {
        // Listed again from the start by a thread that has the memory.
        ::close(fd);
        if (!n->operand) handles_.returnUse(n->parent);
        return TaskEnd::HandedBack;
    }

    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
    int uses = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Node* entry = entries[i].get();
        entry->parent = n;
        entry->depth = n->depth + 1;
        entry->index = static_cast<std::uint32_t>(i);
        if (!entry->out.done.load()) ++uses;
    }
    if (listError != 0) {
        n->out.hasLine = true;
        n->out.result = failedWith(listError == ENOMEM ? ScanFailure::OutOfMemory : ScanFailure::ReadError);
    }
    n->handle.fd = fd;
    n->handle.pendingUses = uses;
    handles_.keep(n);

    // The entries in place before any task names them: folders one a task,
    // files in runs of up to kBatch.
    std::vector<Task> tasks;
    try {
        for (std::size_t i = 0; i < entries.size();) {
            Node* entry = entries[i].get();
            if (entry->out.done.load()) {
                ++i;
            } else if (entry->folder) {
                tasks.push_back({entry, 0});
                ++i;
            } else {
                std::uint32_t count = 0;
                while (i + count < entries.size() && count < kBatch && !entries[i + count]->folder &&
                       !entries[i + count]->out.done.load()) {
                    ++count;
                }
                tasks.push_back({entry, count});
                i += count;
            }
        }
    } catch (const std::bad_alloc&) {
        tasks.clear();  // the output thread runs them as it reaches them
    }
    live_.fetch_add(entries.size());
    n->children = std::move(entries);
    push(tasks.data(), tasks.size());
    finish(n);
    return TaskEnd::Finished;
}

}  // namespace vorlane::cli
