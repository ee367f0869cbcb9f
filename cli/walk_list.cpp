// Listing one folder through its handle: the entries are read with
// getdents64 straight from the handle, which stays open for them, sorted
// by name bytes, and queued as tasks.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "cli/walk_run.h"
#include "scan/file_read.h"

namespace vorlane::cli {
namespace {

bool shortOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Filesystems whose files are the kernel's state, not data: reading them
// can take forever (/proc/PID/pagemap alone is 256 GiB) or change the
// system. The walk passes over them, as clamscan does.
bool onPseudoFilesystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    static constexpr unsigned long kPseudo[] = {
        PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC, TRACEFS_MAGIC,      SECURITYFS_MAGIC,
        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,  DEVPTS_SUPER_MAGIC, PSTOREFS_MAGIC,
        EFIVARFS_MAGIC,     SELINUX_MAGIC,       SMACK_MAGIC,   BINFMTFS_MAGIC,     NSFS_MAGIC,
        0x19800202 /* mqueue */, 0x62656570 /* configfs */, 0x65735543 /* fusectl */,
    };
    for (const unsigned long magic : kPseudo) {
        if (static_cast<unsigned long>(fs.f_type) == magic) return true;
    }
    return false;
}

// A listed entry's kind, from the listing or, where it does not say, from
// the entry itself; DT_UNKNOWN with `err` set when it cannot be told.
unsigned char kindOf(int dirFd, const char* name, unsigned char listed, int& err) {
    if (listed != DT_UNKNOWN) return listed;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        return DT_UNKNOWN;
    }
    return IFTODT(st.st_mode);
}

}  // namespace

void Walk::count(std::atomic<std::uint64_t> Skipped::*kind, std::uint64_t n) {
    if (options_.skipped != nullptr && n > 0) (options_.skipped->*kind).fetch_add(n, std::memory_order_relaxed);
}

// Whether `name`, in a folder at `below` in the path below the operand, is
// excluded.
bool Walk::excluded(const std::string& below, const char* name, bool folder) {
    if (options_.exclude.empty()) return false;
    std::string path;
    if (options_.exclude.needPaths()) path = below.empty() ? std::string(name) : below + '/' + name;
    return options_.exclude.matches(name, path, folder);
}

// Whether the folder `n`, open as `fd`, is to be passed over: one that is
// the same folder as one holding it (a link followed with -L, or a bind
// mount, has led back into it), one on another filesystem than its
// operand's with --one-file-system, and one on a pseudo-filesystem.
// Counted when it is.
bool Walk::passOver(Node* n, int fd, const struct stat& st) {
    for (const Node* up = n->parent; up != nullptr; up = up->parent) {
        if (up->handle.dev == st.st_dev && up->handle.ino == st.st_ino) {
            count(&Skipped::loops);
            return true;
        }
    }
    // Only where a filesystem begins: below that, the parent's answer holds.
    if (!n->operand && n->parent->handle.dev == st.st_dev) return false;
    if (!n->operand && options_.oneFileSystem) {
        count(&Skipped::otherFilesystems);
        return true;
    }
    if (!onPseudoFilesystem(fd)) return false;
    count(&Skipped::pseudo);
    if (n->operand) n->out.pseudoFilesystem = true;
    return true;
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
            const int follow = n->viaLink ? 0 : O_NOFOLLOW;
            do {
                t.fd = ::openat(parent.fd, n->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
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
    // The path below the operand, for the patterns of --exclude that need it.
    std::string below;
    if (options_.exclude.needPaths()) {
        try {
            below = pathBelowOperand(n);
        } catch (const std::bad_alloc&) {
            if (!alone()) return TaskEnd::HandedBack;
            names = nullptr;
        }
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
    if (passOver(n, fd, st)) {
        ::close(fd);
        finish(n);
        return TaskEnd::Finished;
    }

    // The entries are read straight from the folder's handle, which then
    // stays open for them: no second descriptor, no directory stream.
    std::vector<std::unique_ptr<Node>> entries;
    // What is passed over, counted once the listing stands: one handed
    // back is listed again from the start.
    std::uint64_t excludedHere = 0, linksHere = 0, specialHere = 0;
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
                int kindError = 0;
                unsigned char type = kindOf(fd, name, e->d_type, kindError);
                auto entry = std::make_unique<Node>();
                if (type == DT_LNK && options_.followLinks) {
                    // Followed: what the link leads to decides, and a link
                    // that leads nowhere gets a line.
                    struct stat target {};
                    if (::fstatat(fd, name, &target, 0) != 0) {
                        kindError = errno;
                        type = DT_UNKNOWN;
                    } else {
                        type = IFTODT(target.st_mode);
                        entry->viaLink = true;
                    }
                }
                if (excluded(below, name, type == DT_DIR)) {
                    ++excludedHere;
                    continue;
                }
                if (type == DT_UNKNOWN) {
                    entry->out.hasLine = true;
                    entry->out.result = failedWith(failureFromErrno(kindError));
                    entry->out.done.store(true);
                } else if (type == DT_LNK) {
                    ++linksHere;
                    continue;
                } else if (type != DT_DIR && type != DT_REG) {
                    // FIFOs, devices and sockets inside a folder are not read.
                    ++specialHere;
                    continue;
                }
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

    count(&Skipped::excluded, excludedHere);
    count(&Skipped::links, linksHere);
    count(&Skipped::special, specialHere);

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
