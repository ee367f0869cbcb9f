/*
 * Lets idle threads join an owner's job, and holds the owner back until they have left it. An
 * offered job stays listed while helpers pick the first one still open; withdrawing unlists it,
 * then waits for its count of helpers to reach zero. Where both locks are held, the board's is
 * taken before the job's.
 */
#include "unpack/help_board.h"

#include <algorithm>

namespace vorlane::unpack {

void SharedJob::enter() {
    const std::lock_guard lock(mutex_);
    ++inside_;
}

void SharedJob::leave() {
    const std::lock_guard lock(mutex_);
    // Notified under the lock, so the owner cannot return from awaitHelpers() and destroy the job
    // before the notify is done.
    if (--inside_ == 0) left_.notify_all();
}

void SharedJob::help() {
    run();
    leave();
}

void SharedJob::awaitHelpers() {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] { return inside_ == 0; });
}

void HelpBoard::offer(SharedJob& job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
        offered_.fetch_add(1);
    }
    wake_();
}

void HelpBoard::withdraw(SharedJob& job) {
    {
        const std::lock_guard lock(mutex_);
        const auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it != jobs_.end()) {
            jobs_.erase(it);
            offered_.fetch_sub(1);
        }
    }
    // Waits even when the job was not listed, and without the board's lock, so other jobs can
    // still be offered and helped.
    job.awaitHelpers();
}

bool HelpBoard::help() {
    SharedJob* chosen = nullptr;
    {
        const std::lock_guard lock(mutex_);
        for (SharedJob* job : jobs_) {
            if (!job->open()) continue;
            // Counted under the board's lock, so a withdrawal waits for it.
            const std::lock_guard jobLock(job->mutex_);
            ++job->inside_;
            chosen = job;
            break;
        }
    }
    if (chosen == nullptr) return false;
    chosen->help();
    return true;
}

}  // namespace vorlane::unpack
