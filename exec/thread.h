// A thread with a small stack, for the scan's helpers and the walk's
// workers: they need little stack, and the default 8 MiB each would use up
// a limited address space long before the work does.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vorlane::exec {

class WorkerThread {
public:
    // Starts `work` on a new thread. Throws std::system_error when no thread
    // can be started, and std::bad_alloc when there is no memory for it.
    explicit WorkerThread(std::function<void()> work);
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&&) = delete;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Joins the thread if that has not been done.
    ~WorkerThread();

    void join();

    // The stack each worker gets.
    static std::size_t stackSize();

private:
    pthread_t id_{};
    bool joinable_ = false;
};

}  // namespace vorlane::exec
