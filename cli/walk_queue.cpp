// The walk's ordered task queue: the task nearest the output goes first,
// folders are listed only while the window of waiting entries has room,
// and a task a thread could not do for want of memory is handed back for
// another. The queue's tasks are taken by pumps, tasks on the pool that
// end when nothing may run, so an idle thread sleeps in the pool.
#include <algorithm>
#include <new>

#include "cli/walk_run.h"

namespace vorlane::cli {
namespace {

// Whether `a` comes before `b` in the output: depth first, each folder's
// entries in their sorted order, every folder before what is inside it.
bool before(const Node* a, const Node* b) {
    if (a == b) return false;
    while (a->depth > b->depth) {
        a = a->parent;
        if (a == b) return false;  // b holds a
    }
    while (b->depth > a->depth) {
        b = b->parent;
        if (b == a) return true;  // a holds b
    }
    while (a->parent != b->parent) {
        a = a->parent;
        b = b->parent;
    }
    return a->index < b->index;
}

// For std::push_heap and friends: the task nearest the output on top.
bool later(const Task& a, const Task& b) { return before(b.first, a.first); }

// Each pool thread keeps its buffers from one pump to the next.
thread_local std::optional<ThreadState> poolThreadState;

ThreadState& stateFor(std::size_t readSize) {
    if (!poolThreadState || poolThreadState->readSize != readSize) poolThreadState.emplace(readSize, false);
    return *poolThreadState;
}

}  // namespace

// Picks the next task, or nothing when none may run now: the one nearest
// the output, so that the walk keeps close to what is printed. A folder is
// listed only while the window has room, except the one the output waits
// for, so the walk never stalls the output. Once the output thread has run
// short of memory, it leaves the work to the other threads while any are
// left, and takes only the entry it waits for after that.
std::optional<Task> Walk::take(Node* front, const ThreadState& state) {
    if (retry_ != nullptr && (!state.output || alone())) {
        Node* n = retry_;
        retry_ = n->retry.next;
        n->retry.handedBack = false;
        return Task{n, n->retry.files};
    }
    if (front != nullptr && front->retry.handedBack && alone()) {
        Node** link = &retry_;
        while (*link != front) link = &(*link)->retry.next;
        *link = front->retry.next;
        front->retry.handedBack = false;
        return Task{front, front->retry.files};
    }
    if (tasks_.empty()) return std::nullopt;
    const Task top = tasks_.front();
    // The entry the output waits for, when nobody has taken it, is the
    // pending task nearest the output.
    const bool isFront = top.first == front;
    if (!isFront) {
        if (state.output && outputShort_) return std::nullopt;
        // The output thread scans files too while the output keeps up, and
        // leaves them to the others once it falls behind, so that a large
        // file it reads does not stall the whole walk.
        if (front != nullptr && top.files > 0 && live_.load() > options_.window / 4) return std::nullopt;
        if (top.first->folder && live_.load() > options_.window) {
            windowFull_.store(true);
            return std::nullopt;
        }
    }
    std::pop_heap(tasks_.begin(), tasks_.end(), later);
    tasks_.pop_back();
    return top;
}

// Queues tasks, caller holding no lock, and starts pumps for them. Without
// room to queue them the entries still run: the output thread runs each
// entry it reaches that nobody has taken.
void Walk::push(const Task* tasks, std::size_t count) {
    {
        const std::lock_guard lock(mutex_);
        try {
            tasks_.reserve(tasks_.size() + count);
            for (std::size_t i = 0; i < count; ++i) {
                tasks_.push_back(tasks[i]);
                std::push_heap(tasks_.begin(), tasks_.end(), later);
            }
        } catch (const std::bad_alloc&) {
        }
        // The output thread may be waiting for one of these very entries.
        if (waitingFor_.load() != nullptr) wake_.notify_all();
    }
    startPumps(count);
}

// Starts up to `wanted` more pumps, as many as the threads still taking
// work allow beside the output thread.
void Walk::startPumps(std::size_t wanted) {
    std::size_t start = 0;
    {
        const std::lock_guard lock(mutex_);
        if (stop_) return;
        const unsigned slots = active_.load() - 1;
        if (pumps_ < slots) start = std::min<std::size_t>(wanted, slots - pumps_);
        pumps_ += static_cast<unsigned>(start);
    }
    for (std::size_t i = 0; i < start; ++i) {
        try {
            pumping_.run([this] { pump(); });
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(mutex_);
            pumps_ -= static_cast<unsigned>(start - i);
            return;
        }
    }
}

// Takes tasks until none may run, then ends, and the pool thread that ran
// it sleeps or does other work.
void Walk::pump() {
    ThreadState* state = nullptr;
    try {
        state = &stateFor(options_.readSize);
    } catch (const std::bad_alloc&) {
    }
    std::unique_lock lock(mutex_);
    while (state != nullptr && !stop_) {
        const std::optional<Task> task = take(nullptr, *state);
        if (!task) break;
        lock.unlock();
        if (runTask(*task, *state) == TaskEnd::HandedBack) {
            // Short of memory: this thread's buffers go, and one thread
            // fewer takes work from now on.
            poolThreadState.reset();
            lock.lock();
            break;
        }
        lock.lock();
    }
    --pumps_;
}

// A pump that runs short of memory hands its task back and ends, so that
// the threads left have the memory; the output thread cannot stop, and
// takes only what it waits for from then on.
void Walk::handBack(const Task& task, const ThreadState& state) {
    {
        const std::lock_guard lock(mutex_);
        Node* n = task.first;
        n->retry.handedBack = true;
        n->retry.files = task.files;
        n->retry.next = retry_;
        retry_ = n;
        if (state.output) outputShort_ = true;
        else active_.fetch_sub(1);
        wake_.notify_all();
    }
    startPumps(1);
}

// The output thread works too while the entry it needs is not ready.
void Walk::waitFor(Node* front, ThreadState& state) {
    while (!front->out.done.load()) {
        std::unique_lock lock(mutex_);
        waitingFor_.store(front);
        if (front->out.done.load()) break;
        if (const std::optional<Task> task = take(front, state)) {
            lock.unlock();
            runTask(*task, state);
            continue;
        }
        wake_.wait(lock);
    }
    waitingFor_.store(nullptr);
}

void Walk::finish(Node* n) {
    n->out.done.store(true);
    // Nothing may touch `n` after this: the output may free it at once.
    if (waitingFor_.load() == n) {
        const std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
}

}  // namespace vorlane::cli
