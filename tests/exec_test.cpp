// The pool and its task groups: a waiting thread runs its own group's
// tasks, groups inside groups end at every pool size, and a thread with
// nothing to do sleeps. The pipeline over them hands pieces on in order.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exec/pipeline.h"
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

// How the threads follow -j and the limits is seen from outside, in the
// command line's tests; here, that a thread count never asks for more
// descriptors than the limit leaves.
TEST(ThreadCount, AsAskedWithinTheLimits) {
    EXPECT_EQ(threadCount(3), 3u);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Threads of 4 descriptors each beside 24 of the process's fit in 64.
    const ThreadNeeds needs{4, 24, 0};
    const unsigned threads = threadCount(1000, needs);
    EXPECT_GE(threads, 1u);
    EXPECT_LE(24 + 4 * threads, 64u);
    EXPECT_EQ(threadCount(1000), 1000u) << "a thread that needs no descriptors is not bound by them";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Numbered pieces, each of which works out its number's square.
struct Numbered : Pipeline::Piece {
    explicit Numbered(int n) : index(n) {}
    const int index;
    int square = -1;
    bool atHead = false;
    std::thread::id ranOn;
};

Pipeline::PiecePtr numbered(int n) { return std::make_shared<Numbered>(n); }

class PipelineAt : public testing::TestWithParam<unsigned> {
protected:
    Pool pool{GetParam()};
    Pipeline::Shape shape(std::size_t width = 8, std::uint64_t share = UINT64_MAX) const {
        return {GetParam(), width, share, false};
    }
};

// Pieces that finish in the reverse of their order are still taken in it.
TEST_P(PipelineAt, KeepsTheOrderWhateverFinishesFirst) {
    constexpr int kPieces = 40;
    Pipeline pipeline(pool, shape(), [](Pipeline::Piece& p, bool) {
        auto& piece = static_cast<Numbered&>(p);
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (kPieces - piece.index % 8)));
        piece.square = piece.index * piece.index;
    });
    std::vector<int> taken;
    for (int next = 0; static_cast<int>(taken.size()) < kPieces;) {
        while (next < kPieces && pipeline.room(1)) pipeline.push(numbered(next++), 1, Pipeline::Start::Ahead);
        const auto& head = pipeline.head<Numbered>();
        EXPECT_EQ(head.square, head.index * head.index);
        taken.push_back(head.index);
        pipeline.remove();
    }
    for (int i = 0; i < kPieces; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);
}

// With every worker busy elsewhere, the consumer does its head itself.
TEST_P(PipelineAt, TheConsumerDoesAHeadNobodyTook) {
    const Blocker busy(pool, GetParam() - 1);
    Pipeline pipeline(pool, shape(), [](Pipeline::Piece& p, bool head) {
        auto& piece = static_cast<Numbered&>(p);
        piece.atHead = head;
        piece.ranOn = std::this_thread::get_id();
    });
    for (int i = 0; i < 3; ++i) pipeline.push(numbered(i), 0, Pipeline::Start::Ahead);
    pipeline.push(numbered(3), 0, Pipeline::Start::AtHead);
    for (int i = 0; i < 4; ++i) {
        const auto& head = pipeline.head<Numbered>();
        EXPECT_TRUE(head.atHead) << i;
        EXPECT_EQ(head.ranOn, std::this_thread::get_id()) << i;
        pipeline.remove();
    }
}

// What the pieces being done hold together never passes the share, and
// what a piece gives back lets the next in.
TEST_P(PipelineAt, TheShareBoundsWhatIsInFlight) {
    constexpr std::uint64_t kShare = 5;
    std::atomic<std::uint64_t> holding{0}, most{0};
    Pipeline* self = nullptr;
    Pipeline pipeline(pool, shape(16, kShare), [&](Pipeline::Piece& p, bool) {
        const auto bytes = static_cast<std::uint64_t>(static_cast<Numbered&>(p).index % 3 + 1);
        const std::uint64_t now = holding.fetch_add(bytes) + bytes;
        for (std::uint64_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        holding.fetch_sub(bytes);
        self->shrinkTo(p, 0);
    });
    self = &pipeline;
    int next = 0;
    for (int taken = 0; taken < 60; ++taken) {
        while (next < 60 && pipeline.room(static_cast<std::uint64_t>(next % 3 + 1))) {
            pipeline.push(numbered(next), static_cast<std::uint64_t>(next % 3 + 1), Pipeline::Start::Ahead);
            ++next;
        }
        EXPECT_EQ(pipeline.head<Numbered>().index, taken);
        pipeline.remove();
    }
    EXPECT_LE(most.load(), kShare);
    EXPECT_FALSE(pipeline.room(kShare + 1));
}

// Pieces that would run for ever end once the pipeline goes, and one taken
// out of the line is told to stop.
TEST_P(PipelineAt, AStopEndsThePieces) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, ended = 0;
    {
        Pipeline* self = nullptr;
        Pipeline pipeline(pool, shape(), [&](Pipeline::Piece& p, bool head) {
            if (head) return;
            {
                const std::lock_guard lock(mutex);
                ++started;
            }
            changed.notify_all();
            while (!self->stopping(p)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::lock_guard lock(mutex);
            ++ended;
        });
        self = &pipeline;
        for (int i = 0; i < 4; ++i) pipeline.push(numbered(i), 0, Pipeline::Start::Ahead);
        if (GetParam() > 1) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return started > 0; });
        }
        pipeline.remove(0);
    }
    EXPECT_EQ(started, ended);
}

// What a piece throws, memory refused among it, reaches the consumer when
// it takes that piece, and the pieces after it are taken as before.
TEST_P(PipelineAt, WhatAPieceThrowsReachesTheConsumer) {
    Pipeline pipeline(pool, shape(), [](Pipeline::Piece& p, bool) {
        auto& piece = static_cast<Numbered&>(p);
        if (piece.index == 2) throw std::bad_alloc();
        if (piece.index == 4) throw std::runtime_error("piece");
        piece.square = piece.index * piece.index;
    });
    for (int i = 0; i < 6; ++i) pipeline.push(numbered(i), 0, Pipeline::Start::Ahead);
    for (int i = 0; i < 6; ++i) {
        if (i == 2) {
            EXPECT_THROW(pipeline.head(), std::bad_alloc);
        } else if (i == 4) {
            EXPECT_THROW(pipeline.head(), std::runtime_error);
        } else {
            EXPECT_EQ(pipeline.head<Numbered>().square, i * i);
        }
        pipeline.remove();
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, PipelineAt, testing::Values(1u, 2u, 16u));

}  // namespace
}  // namespace vorlane::exec
