// One pool of threads for all the work that runs in parallel: byte ranges
// of a large file, members of a zip, a walk's folders and files. Work is
// queued in task groups; a thread that waits for its group runs that
// group's queued tasks itself, and sleeps while others finish the rest, so
// groups inside groups never wait for a thread that is not coming.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "exec/thread.h"

namespace vorlane::exec {

class TaskGroup;

class Pool {
public:
    // `threads` in all, a thread that waits for a group counted as one:
    // threads - 1 workers are started, fewer when no more can be.
    explicit Pool(unsigned threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The threads work may run on, the waiting one included.
    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Forgets which threads took part so far, for a new count.
    void countFromHere();
    // The threads that ran a task since countFromHere(), the calling thread
    // counted as one.
    unsigned tookPart() const;

    // The process's pool, sized by sizeShared() or else by threadCount(0)
    // when first used.
    static Pool& shared();
    // Sets the size the shared pool is made with; no effect once it exists.
    static void sizeShared(unsigned threads);

private:
    friend class TaskGroup;
    struct Item {
        TaskGroup* group = nullptr;
        std::function<void()> work;
    };
    void workerLoop(std::size_t index);
    // Runs `item` with the lock released, then counts it done.
    void execute(Item& item, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable work_;  // a task was queued, or the pool stops
    std::deque<Item> queue_;
    bool stop_ = false;
    std::vector<WorkerThread> workers_;
    // The count each worker last ran a task in.
    std::unique_ptr<std::atomic<std::uint64_t>[]> ranIn_;
    std::atomic<std::uint64_t> count_{1};
};

// Tasks whose ends someone waits for. Tasks must not outlive what they use:
// the group is waited for, by wait() or its destructor, before that goes.
class TaskGroup {
public:
    explicit TaskGroup(Pool& pool) : pool_(pool) {}
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues `work` for any of the pool's threads. When there is no memory
    // to queue it, it runs at once on the calling thread.
    void run(std::function<void()> work);
    // Runs this group's queued tasks on the calling thread, sleeps while
    // other threads run the rest, and returns once all have ended. An
    // exception that escaped a task is thrown again here.
    void wait();

    Pool& pool() const { return pool_; }

private:
    friend class Pool;
    Pool& pool_;
    std::size_t pending_ = 0;  // queued or running; under the pool's lock
    bool waiting_ = false;     // its owner sleeps in wait()
    std::condition_variable changed_;
    std::exception_ptr error_;
};

}  // namespace vorlane::exec
