/*
 * Starts a thread through pthreads, which lets the stack size be set, and hands it a heap copy of
 * the work that the new thread frees.
 */
#include "exec/thread.h"

#include <limits.h>

#include <memory>
#include <system_error>

namespace vorlane::exec {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' instrumentation makes every frame several times larger.
constexpr std::size_t kStackSize = std::size_t{4} << 20;
#else
constexpr std::size_t kStackSize = std::size_t{512} << 10;
#endif

void* runWork(void* arg) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    (*work)();
    return nullptr;
}

}  // namespace

std::size_t WorkerThread::stackSize() {
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // pthread_attr_setstacksize refuses a size below PTHREAD_STACK_MIN, so the larger of the two
    // is used.
    return kStackSize < least ? least : kStackSize;
}

WorkerThread::WorkerThread(std::function<void()> work) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        pthread_attr_setstacksize(&attr, stackSize());
        // Until this succeeds `owned` keeps the work, so a failure frees it; afterwards the thread
        // may already have deleted it, and it must not be touched here.
        err = pthread_create(&id_, &attr, runWork, owned.get());
        pthread_attr_destroy(&attr);
    }
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    owned.release();  // the thread owns it now
    joinable_ = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept : id_(other.id_), joinable_(other.joinable_) {
    // Only one object may join the thread, as joining it twice is undefined.
    other.joinable_ = false;
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
    if (!joinable_) return;
    pthread_join(id_, nullptr);
    joinable_ = false;
}

}  // namespace vorlane::exec
