// The walk's file tasks: an operand, or a run of files of one folder, each
// scanned and looked into, and finished with its result.
#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "cli/walk_run.h"

namespace vorlane::cli {

ScanResult failedWith(ScanFailure why) { return {ScanVerdict::ScanFailed, 0, why}; }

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
    ScanResult result;
    if (n->name == "-") {
        // Standard input: read as it comes, held in an unnamed spool when
        // what is inside it needs seeks.
        ScanBuffer* buffer = state.buffer();
        if (buffer == nullptr && !alone()) return TaskEnd::HandedBack;
        result = buffer == nullptr ? failedWith(ScanFailure::OutOfMemory)
                                   : unpack::scanStream(STDIN_FILENO, *buffer, singleFile_ ? rangeOptions_ : deep_, "-");
    } else if (singleFile_) {
        // A single file is read in ranges on the whole pool, with buffers
        // of their own.
        struct Attempt {
            ScanResult result;
            bool shortOfDescriptors;
        };
        result = retryingDescriptors([&] {
                     ScanResult r = unpack::scanFile(n->name, rangeOptions_);
                     const bool again = r.failure == ScanFailure::TooManyOpenFiles && r.member.empty();
                     return Attempt{std::move(r), again};
                 }).result;
    } else {
        ScanBuffer* buffer = state.buffer();
        if (buffer == nullptr && !alone()) return TaskEnd::HandedBack;
        struct Attempt {
            int fd;
            std::uint64_t size;
            ScanFailure why;
            bool shortOfDescriptors;
        };
        const Attempt opened = buffer == nullptr ? Attempt{-1, 0, ScanFailure::OutOfMemory, false} : retryingDescriptors([&] {
            Attempt a{-1, 0, ScanFailure::None, false};
            a.fd = openFileToScan(n->name, a.size, a.why);
            a.shortOfDescriptors = a.fd < 0 && a.why == ScanFailure::TooManyOpenFiles;
            return a;
        });
        if (opened.fd < 0) {
            result = failedWith(opened.why);
        } else {
            result = unpack::scanOpenFile(opened.fd, opened.size, *buffer, deep_, n->name);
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
        n->out.result = unpack::scanOpenFile(opened.fd, opened.size, *buffer, deep_, n->name);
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
