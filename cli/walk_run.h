// The inside of one walk, shared by its parts: the ordered task queue
// (walk_queue.cpp), the listing of folders (walk_list.cpp), the file tasks
// (walk_files.cpp) and the ordered printing (walk_print.cpp). The work runs
// as tasks on the pool; the thread that prints runs entries too while it
// waits for one.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/handles.h"
#include "cli/tree.h"
#include "cli/walk.h"
#include "exec/pool.h"
#include "unpack/deep_scan.h"

namespace vorlane::cli {

// Files of one folder taken as one task: one use of the folder's handle and
// one trip to the task queue for all of them.
inline constexpr std::uint32_t kBatch = 64;
// Before a file larger than this, the rest of its batch goes back to the
// queue, so that one large file never holds others up.
inline constexpr std::uint64_t kLargeFile = std::uint64_t{1} << 20;
inline constexpr std::size_t kListBufferSize = 32 * 1024;

// One unit of work: a folder to list, or a run of files of one folder.
struct Task {
    Node* first = nullptr;
    std::uint32_t files = 0;  // 0 for a folder or an operand
};

// What a thread keeps between tasks.
struct ThreadState {
    ThreadState(std::size_t readSize, bool output) : readSize(readSize), output(output) {}
    // The read buffer, allocated again if an earlier try found no memory;
    // null when there is none to be had.
    ScanBuffer* buffer();
    // Where folder entries are read to; throws std::bad_alloc.
    std::vector<char>& listBuffer();
    const std::size_t readSize;
    const bool output;  // the thread that prints

private:
    std::optional<ScanBuffer> buffer_;
    std::vector<char> list_;
};

// What became of a task.
enum class TaskEnd {
    Finished,    // its entries are done
    HandedBack,  // this thread ran short of memory; another one is to do it
};

class Walk {
public:
    Walk(const WalkOptions& options, const ResultSink& sink, exec::Pool& pool, unsigned threads);
    unsigned run(const std::vector<std::string>& operands);

private:
    // The queue (walk_queue.cpp).
    std::optional<Task> take(Node* front, const ThreadState& state);
    void push(const Task* tasks, std::size_t count);
    void handBack(const Task& task, const ThreadState& state);
    void startPumps(std::size_t wanted);
    void pump();
    void waitFor(Node* front, ThreadState& state);
    void finish(Node* n);
    bool alone() const { return active_.load() <= 1; }

    // The tasks (walk_files.cpp, walk_list.cpp).
    TaskEnd runTask(const Task& task, ThreadState& state);
    TaskEnd scanOperand(Node* n, ThreadState& state);
    TaskEnd scanFiles(Task task, ThreadState& state);
    void scanEntry(Node* n, const FolderHandles::Ref& handle, ScanBuffer* buffer, std::uint32_t& end);
    ScanResult scanOpen(Node* n, int fd, std::uint64_t size, ScanBuffer& buffer, const unpack::DeepOptions& base);
    ScanResult scanStreamOperand(Node* n, int fd, ScanBuffer& buffer);
    TaskEnd listFolder(Node* n, ThreadState& state);
    int openFolder(Node* n, int& err, ScanFailure& parentWhy);
    bool passOver(Node* n, int fd, const struct stat& st);
    bool excluded(const std::string& below, const char* name, bool folder);
    void count(std::atomic<std::uint64_t> Skipped::*kind, std::uint64_t n = 1);
    template <typename Try>
    auto retryingDescriptors(Try attempt);

    // The output (walk_print.cpp).
    void freeNode(std::unique_ptr<Node>& slot);
    void printTree(std::unique_ptr<Node>& root, ThreadState& state);

    const WalkOptions& options_;
    const ResultSink& sink_;
    exec::Pool& pool_;
    const unsigned threads_;
    FolderHandles handles_;

    std::mutex mutex_;
    std::condition_variable wake_;  // for the output thread: its entry is done, or its task queued
    // Pending tasks, as a heap with the one nearest the output on top.
    std::vector<Task> tasks_;
    // Tasks handed back by a thread that ran short of memory, taken first by
    // a thread that still has its buffers. Linked through their first
    // entries, so handing back needs no memory.
    Node* retry_ = nullptr;
    bool outputShort_ = false;         // the output thread ran short of memory
    std::atomic<unsigned> active_{1};  // threads still taking work, the output thread included
    unsigned pumps_ = 0;               // pool tasks queued or running that take walk tasks
    bool stop_ = false;
    bool singleFile_ = false;   // the one thing to scan is a file
    unpack::DeepOptions deep_;  // how files are scanned and looked into
    unpack::DeepOptions rangeOptions_;  // the same for that file, read in ranges
    unpack::DeepOptions streamOptions_;  // for standard input, FIFOs and devices
    std::atomic<std::size_t> live_{0};          // listed entries not yet freed
    std::atomic<bool> windowFull_{false};       // a task waits for the output to catch up
    std::atomic<const void*> waitingFor_{nullptr};  // the entry the output waits for
    // The pumps; last, so that it is waited for before the rest goes.
    exec::TaskGroup pumping_;
};

ScanResult failedWith(ScanFailure why);

// The entry's path as printed: its operand as given, joined with "/" to
// the names below it; and the part below the operand alone.
std::string pathOf(const Node* n);
std::string pathBelowOperand(const Node* n);

// Runs `attempt` until it is not short of descriptors. When it is, the
// folder handles kept for later are closed first, or other threads are
// given a moment to close theirs. Gives the last attempt's result.
template <typename Try>
auto Walk::retryingDescriptors(Try attempt) {
    for (int round = 0;; ++round) {
        auto result = attempt();
        if (!result.shortOfDescriptors || round == 8) return result;
        if (handles_.closeIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 << (round / 2)));
    }
}

}  // namespace vorlane::cli
