// The walk's file tasks: an operand, or a run of files of one folder, each
// scanned and looked into, and finished with its result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "cli/checksum.h"
#include "cli/walk_run.h"
#include "scan/file_read.h"

namespace vorlane::cli {

ScanResult failedWith(ScanFailure why) { return {ScanVerdict::ScanFailed, 0, why}; }

namespace {

// Opens the entry `name` of the folder `dirFd` through a link, as -L asks,
// when it leads to a regular file.
int openFollowingAt(int dirFd, const char* name, std::uint64_t& size, ScanFailure& why) {
    int fd;
    do {
        fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = failureFromErrno(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISREG(st.st_mode) ? failureFromErrno(errno) : ScanFailure::NotAFile;
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

}  // namespace

std::string pathBelowOperand(const Node* n) {
    std::size_t length = 0;
    for (const Node* p = n; p != nullptr && !p->operand; p = p->parent) length += p->name.size() + 1;
    std::string path(length > 0 ? length - 1 : 0, '/');
    for (const Node* p = n; p != nullptr && !p->operand; p = p->parent) {
        length -= p->name.size() + 1;
        path.replace(length, p->name.size(), p->name);
    }
    return path;
}

std::string pathOf(const Node* n) {
    const Node* operand = n;
    while (!operand->operand) operand = operand->parent;
    if (operand == n) return n->name;
    std::string path = operand->name;
    if (path.empty() || path.back() != '/') path += '/';
    return path + pathBelowOperand(n);
}

// Scans an open regular file with the walk's options, and, as asked, takes
// its checksum from the same read and counts a large file's bytes on its
// own for the progress line.
ScanResult Walk::scanOpen(Node* n, int fd, std::uint64_t size, ScanBuffer& buffer, const unpack::DeepOptions& base) {
    const bool large = options_.largeFiles != nullptr && size > kLargeFile;
    if (!large && !options_.sha256) return unpack::deepScanOpenFile(fd, size, buffer, base, n->name);
    unpack::DeepOptions options = base;
    LargeFiles::Entry* entry = large ? options_.largeFiles->add(pathOf(n), size) : nullptr;
    if (entry != nullptr) options.scan.bytesRead = &entry->read;
    std::optional<Sha256> sum;
    if (options_.sha256) {
        // In one stream, so that the blocks come in order.
        sum.emplace();
        options.scan.threads = 1;
        options.scan.observer = [&sum](const unsigned char* data, std::size_t length, std::uint64_t offset) {
            sum->add(data, length, offset);
        };
    }
    ScanResult result;
    try {
        result = unpack::deepScanOpenFile(fd, size, buffer, options, n->name);
        // A detection ends the scan's read; the checksum reads on to the end.
        if (sum) sum->readRest(fd, buffer.readArea(), buffer.readSize(), options.scan.bytesRead);
        if (sum) n->out.sha256 = sum->hex();
    } catch (...) {
        if (entry != nullptr) options_.largeFiles->remove(entry);
        throw;
    }
    if (entry != nullptr) options_.largeFiles->remove(entry);
    return result;
}

// Standard input, or a FIFO or device named as an operand: read as it
// comes, and held in an unnamed spool when what is inside needs seeks.
ScanResult Walk::scanStreamOperand(Node* n, int fd, ScanBuffer& buffer) {
    if (!options_.sha256) return unpack::deepScanStream(fd, buffer, streamOptions_, n->name);
    unpack::DeepOptions options = streamOptions_;
    Sha256 sum;
    options.scan.observer = [&sum](const unsigned char* data, std::size_t length, std::uint64_t offset) {
        sum.add(data, length, offset);
    };
    ScanResult result = unpack::deepScanStream(fd, buffer, options, n->name);
    // The sum is whole only when the scan has seen every byte the stream
    // gave, which a detection may cut short.
    if (result.verdict == ScanVerdict::FlashAccessDetected || sum.position() != result.bytesRead) sum.spoil();
    n->out.sha256 = sum.hex();
    return result;
}

ScanBuffer* ThreadState::buffer() {
    if (!buffer_ || !buffer_->ok()) buffer_.emplace(readSize);
    return buffer_->ok() ? &*buffer_ : nullptr;
}

std::vector<char>& ThreadState::listBuffer() {
    if (list_.empty()) list_.resize(kListBufferSize);
    return list_;
}

TaskEnd Walk::runTask(const Task& task, ThreadState& state) {
    TaskEnd end = TaskEnd::Finished;
    Node* n = task.first;
    try {
        end = task.files > 0 ? scanFiles(task, state) : n->folder ? listFolder(n, state) : scanOperand(n, state);
    } catch (const std::bad_alloc&) {
        // Only a task that has finished none of its entries throws: a run
        // of files catches for each entry, since a finished one may already
        // be printed and freed.
        if (!alone()) {
            end = TaskEnd::HandedBack;
        } else {
            n->out.hasLine = true;
            n->out.result = failedWith(ScanFailure::OutOfMemory);
            finish(n);
        }
    }
    if (end == TaskEnd::HandedBack) handBack(task, state);
    return end;
}

TaskEnd Walk::scanOperand(Node* n, ThreadState& state) {
    ScanBuffer* buffer = state.buffer();
    if (buffer == nullptr && !alone()) return TaskEnd::HandedBack;
    ScanResult result;
    struct stat st {};
    const bool known = ::stat(n->name.c_str(), &st) == 0;
    if (buffer == nullptr) {
        result = failedWith(ScanFailure::OutOfMemory);
    } else if (n->name == "-" && options_.dashIsStdin) {
        result = scanStreamOperand(n, STDIN_FILENO, *buffer);
    } else if (known && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // A FIFO (such as <(cat f)) or a device is read as standard input
        // is; opening a FIFO waits for its writer, as cat's does.
        int fd;
        do {
            fd = ::open(n->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            result = failedWith(failureFromErrno(errno));
        } else {
            result = scanStreamOperand(n, fd, *buffer);
            ::close(fd);
        }
    } else {
        struct Attempt {
            int fd;
            std::uint64_t size;
            ScanFailure why;
            bool shortOfDescriptors;
        };
        const Attempt opened = retryingDescriptors([&] {
            Attempt a{-1, 0, ScanFailure::None, false};
            a.fd = openFileToScan(n->name, a.size, a.why);
            a.shortOfDescriptors = a.fd < 0 && a.why == ScanFailure::TooManyOpenFiles;
            return a;
        });
        if (opened.fd < 0) {
            result = failedWith(opened.why);
            n->out.folderWithoutRecursive = known && S_ISDIR(st.st_mode) && opened.why == ScanFailure::NotAFile;
        } else {
            // A single file is read in ranges on the whole pool.
            try {
                result = scanOpen(n, opened.fd, opened.size, *buffer, singleFile_ ? rangeOptions_ : deep_);
            } catch (...) {
                ::close(opened.fd);
                throw;
            }
            ::close(opened.fd);
        }
    }
    n->out.result = std::move(result);
    n->out.hasLine = true;
    finish(n);
    return TaskEnd::Finished;
}

// One file of a run: opened through its folder's handle and scanned. A
// large file sends the rest of the run back to the queue (`end` moves).
void Walk::scanEntry(Node* n, const FolderHandles::Ref& handle, ScanBuffer* buffer, std::uint32_t& end) {
    struct Attempt {
        int fd;
        std::uint64_t size;
        ScanFailure why;
        bool shortOfDescriptors;
    };
    const Attempt opened = retryingDescriptors([&] {
        Attempt a{-1, 0, handle.why, false};
        if (buffer == nullptr) a.why = ScanFailure::OutOfMemory;
        else if (handle.fd >= 0 && n->viaLink) a.fd = openFollowingAt(handle.fd, n->name.c_str(), a.size, a.why);
        else if (handle.fd >= 0) a.fd = openRegularFileAt(handle.fd, n->name.c_str(), a.size, a.why);
        a.shortOfDescriptors = a.fd < 0 && a.why == ScanFailure::TooManyOpenFiles;
        return a;
    });
    // The rest of the run waits for nobody behind a large file.
    Node* folder = n->parent;
    if (opened.fd >= 0 && opened.size > kLargeFile && n->index + 1 < end) {
        const Task rest{folder->children[n->index + 1].get(), end - n->index - 1};
        end = n->index + 1;
        push(&rest, 1);
    }
    if (opened.fd < 0) {
        n->out.result = failedWith(opened.why);
        return;
    }
    try {
        n->out.result = scanOpen(n, opened.fd, opened.size, *buffer, deep_);
    } catch (const std::bad_alloc&) {
        n->out.result = failedWith(ScanFailure::OutOfMemory);
    }
    ::close(opened.fd);
}

// A run of files of one folder, with one use of its handle for all of them.
TaskEnd Walk::scanFiles(Task task, ThreadState& state) {
    // The buffer first: a thread without one hands the task back before it
    // has touched anything.
    ScanBuffer* buffer = state.buffer();
    if (buffer == nullptr && !alone()) return TaskEnd::HandedBack;
    Node* folder = task.first->parent;
    const std::uint32_t begin = task.first->index;
    std::uint32_t end = begin + task.files;
    FolderHandles::Ref handle = retryingDescriptors([&] {
        struct Attempt {
            FolderHandles::Ref ref;
            bool shortOfDescriptors;
        };
        FolderHandles::Ref ref = handles_.acquire(folder);
        const bool again = ref.fd < 0 && ref.why == ScanFailure::TooManyOpenFiles;
        if (again) handles_.release(ref, 0);
        return Attempt{ref, again};
    }).ref;
    // From here on each entry is finished on its own, whatever happens to
    // the next: once it is, the output may free it.
    for (std::uint32_t i = begin; i < end; ++i) {
        Node* n = folder->children[i].get();
        try {
            scanEntry(n, handle, buffer, end);
        } catch (const std::bad_alloc&) {
            n->out.result = failedWith(ScanFailure::OutOfMemory);
        }
        // Done with the folder before its last entry here is finished: once
        // that is, the output may free the folder.
        if (i + 1 == end) handles_.release(handle, static_cast<int>(end - begin));
        n->out.hasLine = true;
        finish(n);
    }
    return TaskEnd::Finished;
}

}  // namespace vorlane::cli
