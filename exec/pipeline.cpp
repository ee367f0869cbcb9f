/*
 * Keeps two queues under one mutex: the line, in the order pieces are handed on, and those of its
 * pieces that helpers may still take. Helpers and the consumer claim a piece under the lock, do it
 * with the lock released, then record its end and wake the consumer if it sleeps for that. head()
 * leaves the piece in the line, so the consumer calls remove() before it asks for the next.
 */
#include "exec/pipeline.h"

#include <algorithm>
#include <utility>

namespace vorlane::exec {

Pipeline::Pipeline(Pool& pool, const Shape& shape, Work work)
    : shape_(shape), work_(std::move(work)), group_(pool) {}

Pipeline::~Pipeline() { stop(); }

bool Pipeline::room(std::uint64_t bytes) const {
    const std::lock_guard lock(mutex_);
    // push() does not check the share, so more than it may be held, and the min keeps the
    // subtraction from wrapping: with a share of 100 and 120 held, 0 is left and only a piece of 0
    // bytes fits.
    return line_.size() < shape_.width && bytes <= shape_.share - std::min(held_, shape_.share);
}

void Pipeline::push(PiecePtr piece, std::uint64_t bytes, Start start) {
    std::unique_lock lock(mutex_);
    line_.push_back(piece);
    if (start == Start::Ahead) {
        try {
            open_.push_back(piece);
        } catch (...) {
            line_.pop_back();
            throw;
        }
    }
    piece->held_ = bytes;
    held_ += bytes;
    piece->helpable_ = start == Start::Ahead;
    piece->claimed_ = piece->done_ = start == Start::Done;
    // A helper more while more pieces wait than idle helpers would take,
    // up to the threads.
    if (start != Start::Ahead || helpers_ + 1 >= shape_.threads || idle_ >= open_.size() || stop_) return;
    ++helpers_;
    // Counted idle before it runs, so that the next push() does not start another helper for the
    // same piece.
    ++idle_;
    // help() locks the same mutex and may run on this very thread.
    lock.unlock();
    // Run at once, here, when it cannot be queued.
    group_.run([this] { help(); });
}

std::size_t Pipeline::size() const {
    const std::lock_guard lock(mutex_);
    return line_.size();
}

Pipeline::PiecePtr Pipeline::at(std::size_t i) const {
    const std::lock_guard lock(mutex_);
    return line_.at(i);
}

Pipeline::PiecePtr Pipeline::claimable() const { return open_.empty() ? nullptr : open_.front(); }

void Pipeline::close(const Piece& piece) {
    // Pieces are taken nearly in order: it is at the front, or close to it.
    for (auto i = open_.begin(); i != open_.end(); ++i) {
        if (i->get() == &piece) {
            open_.erase(i);
            return;
        }
    }
}

void Pipeline::run(const PiecePtr& held, bool head, std::unique_lock<std::mutex>& lock) {
    // Kept by `held` while it is done, even if it leaves the line meanwhile.
    Piece& piece = *held;
    piece.claimed_ = true;
    if (piece.helpable_) close(piece);
    lock.unlock();
    std::exception_ptr error;
    try {
        work_(piece, head);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    piece.error_ = error;
    piece.done_ = true;
    // It was removed while being done, and remove() left its bytes counted until now.
    if (!piece.inLine_) leave(piece);
    // The consumer waits for its head, or for any piece that ends.
    const bool first = !line_.empty() && line_.front().get() == &piece;
    if (waiting_ == Waiting::ForAny || (waiting_ == Waiting::ForHead && first)) changed_.notify_one();
}

void Pipeline::help() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const PiecePtr piece = claimable();
        if (piece == nullptr) break;
        --idle_;
        run(piece, false, lock);
        ++idle_;
    }
    // The lock is held from the last look at open_ to here, so a piece pushed later finds this
    // helper already uncounted and can start a new one.
    --idle_;
    --helpers_;
}

Pipeline::Piece& Pipeline::head(const std::function<bool(Piece&)>& ready, const std::function<void()>& meanwhile) {
    std::unique_lock lock(mutex_);
    const PiecePtr head = line_.front();
    const auto settled = [&] { return head->done_ || (ready && ready(*head)); };
    while (!settled()) {
        // A piece pushed with AtHead is done only here, as it never enters open_.
        if (!head->claimed_) {
            // Nobody has taken it: it is this thread's to do.
            run(head, true, lock);
            continue;
        }
        const PiecePtr other = shape_.consumerHelps ? claimable() : nullptr;
        if (other != nullptr) {
            run(other, false, lock);
        } else {
            waiting_ = meanwhile ? Waiting::ForAny : Waiting::ForHead;
            changed_.wait(lock);
            waiting_ = Waiting::No;
        }
        if (meanwhile && !settled()) {
            // `meanwhile` may call room() or push(), which lock the mutex themselves.
            lock.unlock();
            meanwhile();
            lock.lock();
        }
    }
    if (head->error_) std::rethrow_exception(head->error_);
    return *head;
}

// The piece's counts are zeroed once subtracted, so that a later shrinkTo() or forget() takes
// nothing off twice.
void Pipeline::leave(Piece& piece) {
    held_ -= piece.held_;
    piece.held_ = 0;
    ahead_ -= piece.ahead_;
    piece.ahead_ = 0;
}

void Pipeline::remove(std::size_t i) {
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // piece's destructor runs with the mutex released.
    PiecePtr piece;
    const std::lock_guard lock(mutex_);
    piece = line_.at(i);
    line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(i));
    piece->inLine_ = false;
    piece->removed_.store(true, std::memory_order_relaxed);
    if (piece->helpable_ && !piece->claimed_) close(*piece);
    // One being done gives back what it holds when it ends.
    if (!piece->claimed_ || piece->done_) leave(*piece);
}

void Pipeline::stop() {
    {
        const std::lock_guard lock(mutex_);
        // Helpers still queued, which wait() may run on this thread, see the flag and end without
        // taking a piece.
        stop_ = true;
    }
    try {
        group_.wait();
    } catch (...) {
        // The helpers catch what the work throws; nothing else is thrown.
    }
}

void Pipeline::shrinkTo(Piece& piece, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (bytes >= piece.held_) return;
    held_ -= piece.held_ - bytes;
    piece.held_ = bytes;
}

void Pipeline::gave(Piece& piece, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (!piece.inLine_) return;
    piece.ahead_ += bytes;
    ahead_ += bytes;
}

void Pipeline::forget(Piece& piece) {
    const std::lock_guard lock(mutex_);
    ahead_ -= piece.ahead_;
    piece.ahead_ = 0;
}

std::uint64_t Pipeline::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t Pipeline::ahead() const {
    const std::lock_guard lock(mutex_);
    return ahead_;
}

std::uint64_t Pipeline::aheadOf(const Piece& piece) const {
    const std::lock_guard lock(mutex_);
    return piece.ahead_;
}

void Pipeline::update(const std::function<void()>& change) {
    const std::lock_guard lock(mutex_);
    change();
    // The change is made under the lock, so it cannot fall between the consumer's check of `ready`
    // and its sleep, where this wake would be lost.
    if (waiting_ != Waiting::No) changed_.notify_one();
}

void Pipeline::look(const Piece& piece, const std::function<void(bool done)>& view) const {
    const std::lock_guard lock(mutex_);
    view(piece.done_);
}

}  // namespace vorlane::exec
