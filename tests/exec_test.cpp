// The pool and its task groups: a waiting thread runs its own group's
// tasks, groups inside groups end at every pool size, and a thread with
// nothing to do sleeps.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exec/pool.h"
#include "exec/threads.h"

namespace vorlane::exec {
namespace {

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Holds every worker of a pool in a task until released.
class Blocker {
public:
    Blocker(Pool& pool, unsigned tasks) : group_(pool) {
        for (unsigned i = 0; i < tasks; ++i) {
            group_.run([this] {
                std::unique_lock lock(mutex_);
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ == tasks; });
    }
    ~Blocker() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        group_.wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned held_ = 0;
    bool released_ = false;
    TaskGroup group_;
};

TEST(TaskGroup, WaitingThreadRunsItsTasksWhenThePoolIsBusy) {
    Pool pool(4);
    const Blocker busy(pool, 3);
    std::vector<std::thread::id> ranOn(10);
    TaskGroup group(pool);
    for (auto& id : ranOn) group.run([&id] { id = std::this_thread::get_id(); });
    group.wait();
    for (const auto& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

// A walk task that reads a zip whose members read nested zips: three
// levels of groups, each waited for inside a task of the one above.
TEST(TaskGroup, NestedGroupsEndAtEveryPoolSize) {
    for (const unsigned threads : {1u, 2u, 16u}) {
        Pool pool(threads);
        std::atomic<int> leaves{0};
        TaskGroup walk(pool);
        for (int file = 0; file < 8; ++file) {
            walk.run([&] {
                TaskGroup members(pool);
                for (int m = 0; m < 8; ++m) {
                    members.run([&] {
                        TaskGroup inner(pool);
                        for (int k = 0; k < 4; ++k) inner.run([&] { leaves.fetch_add(1); });
                        inner.wait();
                    });
                }
                members.wait();
            });
        }
        walk.wait();
        EXPECT_EQ(leaves.load(), 8 * 8 * 4) << threads << " threads";
    }
}

TEST(TaskGroup, AnEscapedExceptionIsThrownByWait) {
    Pool pool(2);
    TaskGroup group(pool);
    std::atomic<int> ran{0};
    group.run([] { throw std::runtime_error("task"); });
    group.run([&] { ran.fetch_add(1); });
    EXPECT_THROW(group.wait(), std::runtime_error);
    EXPECT_EQ(ran.load(), 1);
}

// Idle workers, and an owner whose last task runs elsewhere, cost no
// processor time while they wait.
TEST(Pool, ThreadsWithNothingToDoSleep) {
    Pool pool(8);
    {
        TaskGroup warm(pool);
        for (int i = 0; i < 64; ++i) warm.run([] {});
    }
    const double before = processorSeconds();
    TaskGroup group(pool);
    group.run([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // taken by a worker
    group.wait();
    EXPECT_LT(processorSeconds() - before, 0.1);
}

TEST(Pool, CountsTheThreadsThatTookPart) {
    Pool pool(4);
    pool.countFromHere();
    EXPECT_EQ(pool.tookPart(), 1u);
    {
        const Blocker busy(pool, 3);
    }
    EXPECT_EQ(pool.tookPart(), 4u);
    pool.countFromHere();
    EXPECT_EQ(pool.tookPart(), 1u);
}

TEST(ThreadCount, AsAskedWithinTheLimits) {
    EXPECT_EQ(threadCount(3), 3u);
    EXPECT_EQ(threadCount(0), std::min(availableCpus(), threadsForDescriptors()));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(threadCount(1000), (64 - kReservedDescriptors - kLeastFolderHandles) / kDescriptorsPerThread);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace vorlane::exec
