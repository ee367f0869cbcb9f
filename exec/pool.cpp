#include "exec/pool.h"

#include <algorithm>
#include <new>

#include "exec/threads.h"

namespace vorlane::exec {

namespace {
std::atomic<unsigned> sharedSize{0};
}  // namespace

Pool::Pool(unsigned threads) {
    const std::size_t wanted = threads > 1 ? threads - 1 : 0;
    try {
        ranIn_ = std::make_unique<std::atomic<std::uint64_t>[]>(wanted);
        workers_.reserve(wanted);
        while (workers_.size() < wanted) {
            const std::size_t index = workers_.size();
            workers_.emplace_back([this, index] { workerLoop(index); });
        }
    } catch (const std::exception&) {
        // As many workers as could be started; with none, every group's
        // tasks run on the thread that waits for it.
    }
}

Pool::~Pool() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& w : workers_) w.join();
}

void Pool::countFromHere() { count_.fetch_add(1); }

unsigned Pool::tookPart() const {
    const std::uint64_t now = count_.load();
    unsigned n = 1;
    for (std::size_t i = 0; i < workers_.size(); ++i) n += ranIn_[i].load(std::memory_order_relaxed) == now ? 1 : 0;
    return n;
}

Pool& Pool::shared() {
    // Never destroyed: a task still running when the process ends must not
    // meet a pool being taken apart.
    static Pool* const pool = new Pool(threadCount(sharedSize.load()));
    return *pool;
}

void Pool::sizeShared(unsigned threads) { sharedSize.store(threads); }

void Pool::workerLoop(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        ranIn_[index].store(count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        execute(item, lock);
    }
}

void Pool::execute(Item& item, std::unique_lock<std::mutex>& lock) {
    TaskGroup* group = item.group;
    lock.unlock();
    std::exception_ptr error;
    try {
        item.work();
    } catch (...) {
        error = std::current_exception();
    }
    item.work = nullptr;  // what the task holds goes before the group may
    lock.lock();
    if (error && !group->error_) group->error_ = error;
    // Woken under the lock: once the count is 0 the owner may return and
    // the group be gone.
    if (--group->pending_ == 0 && group->waiting_) group->changed_.notify_one();
}

TaskGroup::~TaskGroup() {
    try {
        wait();
    } catch (...) {
        // An error that nobody asked for; the tasks have ended all the same.
    }
}

void TaskGroup::run(std::function<void()> work) {
    Pool::Item item{this, std::move(work)};
    {
        std::unique_lock lock(pool_.mutex_);
        try {
            pool_.queue_.push_back(std::move(item));
        } catch (const std::bad_alloc&) {
            lock.unlock();
            item.work();
            return;
        }
        ++pending_;
        if (waiting_) changed_.notify_one();
    }
    pool_.work_.notify_one();
}

void TaskGroup::wait() {
    std::unique_lock lock(pool_.mutex_);
    for (;;) {
        const auto mine = std::find_if(pool_.queue_.begin(), pool_.queue_.end(),
                                       [this](const Pool::Item& i) { return i.group == this; });
        if (mine != pool_.queue_.end()) {
            Pool::Item item = std::move(*mine);
            pool_.queue_.erase(mine);
            pool_.execute(item, lock);
            continue;
        }
        if (pending_ == 0) break;
        waiting_ = true;
        changed_.wait(lock);
        waiting_ = false;
    }
    if (error_) {
        std::exception_ptr error = std::move(error_);
        error_ = nullptr;
        std::rethrow_exception(error);
    }
}

}  // namespace vorlane::exec
