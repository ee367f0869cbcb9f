// Work that idle threads can take a share of: the members of a large
// archive, claimed one by one in archive order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace vorlane::unpack {

// A piece of work shared by its owner and any helpers, each running run()
// until nothing is left to claim.
class SharedJob {
public:
    virtual ~SharedJob() = default;
    // Claims and does parts until none is left; safe on several threads.
    virtual void run() = 0;
    // Whether a part is still unclaimed.
    virtual bool open() const = 0;

    // Counts a helper in before its thread starts; the thread then calls
    // help(). (Helpers taken from a board are counted by the board.)
    void enter();
    // Counts a helper out that entered but never ran.
    void leave();
    // Runs it as a helper, counted, so the owner can wait for helpers.
    void help();
    // Returns once no helper is inside run().
    void awaitHelpers();

private:
    friend class HelpBoard;
    std::mutex mutex_;
    std::condition_variable left_;
    int inside_ = 0;
};

// Where jobs are offered to idle threads. `wake` tells the threads that
// wait for work that there is some.
class HelpBoard {
public:
    explicit HelpBoard(std::function<void()> wake) : wake_(std::move(wake)) {}

    // Makes the job available to helpers until it is withdrawn.
    void offer(SharedJob& job);
    // No new helper starts on the job; returns once those inside are done.
    void withdraw(SharedJob& job);

    // For an idle thread: helps with an offered job; false when there was
    // none to help with.
    bool help();
    bool hasWork() const { return offered_.load(std::memory_order_relaxed) > 0; }

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<SharedJob*> jobs_;
    std::atomic<int> offered_{0};
};

}  // namespace vorlane::unpack
