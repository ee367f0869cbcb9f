/*
 * Caches open folder descriptors up to a cap, and reopens a closed folder by going down from its
 * nearest open ancestor, or from the working directory. The mutex guards the set of open folders
 * and each folder's fd, pins and pending uses; the opening itself is done outside it. A pin keeps
 * a descriptor from being evicted or closed as idle while a thread uses it unlocked, so each
 * acquire needs a matching release.
 */
#include "cli/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "scan/file_read.h"

namespace vorlane::cli {
namespace {

// Opens the folder entry `n` below `dirFd` and checks that it is still the
// folder that was listed.
int reopen(int dirFd, const Node* n, int& err) {
    // Without O_NOFOLLOW a folder replaced by a symbolic link would be followed. Operands and
    // folders reached through a link may be links themselves.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (n->operand || n->viaLink ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = ::openat(dirFd, n->name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    err = errno;
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != n->handle.dev || st.st_ino != n->handle.ino) {
        ::close(fd);
        err = ENOENT;  // replaced since it was listed
        return -1;
    }
    return fd;
}

}  // namespace

// Makes room by closing the first unpinned folder in the set's order. When all are pinned the set
// grows past the cap. The caller sets handle.fd itself, and on false still owns its descriptor.
bool FolderHandles::insertLocked(Node* folder) {
    if (open_.size() >= cap_) {
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            Node* victim = it->second;
            if (victim->handle.pins > 0) continue;
            ::close(victim->handle.fd);
            victim->handle.fd = -1;
            open_.erase(it);
            break;
        }
    }
    try {
        open_.emplace(folder->depth, folder);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes an unused folder out of the set and hands its descriptor to the caller to close, or gives
// -1 when there is nothing to close.
int FolderHandles::closeIfIdleLocked(Node* folder) {
    if (folder->handle.pins > 0 || folder->handle.pendingUses > 0 || folder->handle.fd < 0) return -1;
    open_.erase({folder->depth, folder});
    const int fd = folder->handle.fd;
    folder->handle.fd = -1;
    return fd;
}

FolderHandles::Ref FolderHandles::acquire(Node* folder) {
    std::vector<Node*> chain;  // closed folders from `folder` up
    Node* held = nullptr;      // a pinned, cached folder whose fd is in use
    {
        const std::lock_guard lock(mutex_);
        if (folder->handle.fd >= 0) {
            ++folder->handle.pins;
            return {folder, folder->handle.fd, false, ScanFailure::None};
        }
        // With a open and a/b/c wanted, the chain becomes c, b and a is pinned; the loop below
        // then opens b through a, and c through b.
        for (Node* n = folder; n != nullptr; n = n->parent) {
            if (n->handle.fd >= 0) {
                held = n;
                ++n->handle.pins;
                break;
            }
            chain.push_back(n);
        }
    }

    int fd = held != nullptr ? held->handle.fd : AT_FDCWD;
    bool temporary = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Node* n = *it;
        int err = 0;
        int next = reopen(fd, n, err);
        // The parent's descriptor or pin is given up only now, after the child has been opened
        // through it.
        if (temporary) ::close(fd);
        temporary = false;
        const std::lock_guard lock(mutex_);
        if (held != nullptr) {
            --held->handle.pins;
            const int idle = closeIfIdleLocked(held);
            if (idle >= 0) ::close(idle);
            held = nullptr;
        }
        if (next < 0) {
            const ScanFailure why = err == ELOOP || err == ENOTDIR ? ScanFailure::NotAFile : failureFromErrno(err);
            return {folder, -1, false, why};
        }
        if (n->handle.fd >= 0) {  // another thread reopened it meanwhile
            ::close(next);
            // The cached descriptor wins, so a folder never has two in the cache.
            next = n->handle.fd;
            held = n;
            ++n->handle.pins;
        } else if ((n == folder || n->handle.pendingUses > 0) && insertLocked(n)) {
            // Only the wanted folder and those with work pending are cached; others on the way
            // down are temporary.
            n->handle.fd = next;
            held = n;
            ++n->handle.pins;
        } else {
            temporary = true;
        }
        fd = next;
    }
    return {folder, fd, temporary, ScanFailure::None};
}

void FolderHandles::release(const Ref& ref, int uses) {
    int idle;
    {
        const std::lock_guard lock(mutex_);
        // Uses are taken off even when acquire failed, though no pin was held then.
        ref.folder->handle.pendingUses -= uses;
        if (ref.fd >= 0 && !ref.temporary) --ref.folder->handle.pins;
        idle = closeIfIdleLocked(ref.folder);
    }
    if (ref.temporary) ::close(ref.fd);
    if (idle >= 0) ::close(idle);
}

void FolderHandles::returnUse(Node* folder) {
    const std::lock_guard lock(mutex_);
    ++folder->handle.pendingUses;
}

// Pending uses do not protect a folder here: a later acquire reopens it. The result is the number
// of descriptors freed.
std::size_t FolderHandles::closeIdle() {
    std::vector<int> idle;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = open_.begin(); it != open_.end();) {
            Node* n = it->second;
            if (n->handle.pins > 0) {
                ++it;
                continue;
            }
            idle.push_back(n->handle.fd);
            n->handle.fd = -1;
            it = open_.erase(it);
        }
    }
    for (const int fd : idle) ::close(fd);
    return idle.size();
}

// Expects a folder whose fd is set but which is not yet in the set. The descriptor is closed if no
// work is pending or the insert fails.
void FolderHandles::keep(Node* folder) {
    int idle;
    {
        const std::lock_guard lock(mutex_);
        if (folder->handle.pendingUses > 0 && insertLocked(folder)) return;
        idle = folder->handle.fd;
        folder->handle.fd = -1;
    }
    if (idle >= 0) ::close(idle);
}

// Pins are not looked at, so the caller must know that no thread is still using the descriptor.
void FolderHandles::forget(Node* folder) {
    int fd;
    {
        const std::lock_guard lock(mutex_);
        fd = folder->handle.fd;
        if (fd < 0) return;
        open_.erase({folder->depth, folder});
        folder->handle.fd = -1;
    }
    ::close(fd);
}

}  // namespace vorlane::cli
