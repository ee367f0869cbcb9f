// Work cut into pieces that the pool's threads do side by side, handed on
// in the order they were cut: a large file's byte ranges, a stream's
// blocks. One consumer cuts the pieces, as far as the line has room, and
// takes them from its head; helpers on the pool do those it lets go ahead.
// At most `width` pieces are in the line, and what they hold together stays
// within a share of bytes. A head that nobody has taken is done by the
// consumer itself. Once stopped, or destroyed, the pieces being done are
// told to stop, and the helpers are waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "exec/pool.h"

namespace vorlane::exec {

class Pipeline {
public:
    // One piece of the work; users derive their own.
    class Piece {
    public:
        Piece() = default;
        virtual ~Piece() = default;
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;

    private:
        friend class Pipeline;
        // Under the pipeline's lock.
        std::uint64_t held_ = 0;   // of the share
        std::uint64_t ahead_ = 0;  // bytes it made that the consumer has not taken
        bool helpable_ = false;    // a helper may take it
        bool claimed_ = false;
        bool done_ = false;
        bool inLine_ = true;
        std::exception_ptr error_;
        std::atomic<bool> removed_{false};
    };
    using PiecePtr = std::shared_ptr<Piece>;
    // Does one piece; `head` when the consumer does it as the next it takes.
    // What it throws reaches the consumer when it takes the piece.
    using Work = std::function<void(Piece& piece, bool head)>;

    struct Shape {
        unsigned threads = 1;   // that do pieces at once, the consumer counted as one
        std::size_t width = 1;  // pieces in the line at most, the head included
        std::uint64_t share = UINT64_MAX;  // what the pieces may hold together
        // While its head is another's, the consumer does a later piece
        // instead of waiting: for a consumer with nothing else to do.
        bool consumerHelps = false;
    };

    // How a piece that joins the line is to be done.
    enum class Start {
        Ahead,   // by whichever thread is free
        AtHead,  // by the consumer, once it is the head
        Done,    // nothing is left to do
    };

    Pipeline(Pool& pool, const Shape& shape, Work work);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The consumer's, on its own thread.

    // Whether one more piece that holds `bytes` fits in the line.
    bool room(std::uint64_t bytes) const;
    // Puts `piece` last in the line, holding `bytes` of the share.
    void push(PiecePtr piece, std::uint64_t bytes, Start start);
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The piece `i` places from the head.
    PiecePtr at(std::size_t i) const;
    template <class P>
    std::shared_ptr<P> at(std::size_t i) const {
        return std::static_pointer_cast<P>(at(i));
    }
    // The head, of a line that is not empty, once it is done, or once
    // `ready` holds of it (under the pipeline's lock, for a piece whose
    // bytes are taken as they come). It is done here when nobody has taken
    // it; otherwise the consumer sleeps, and runs `meanwhile` each time a
    // piece ends, since what that piece gave back may let another be cut.
    // Throws what the head's work threw.
    Piece& head(const std::function<bool(Piece&)>& ready = {}, const std::function<void()>& meanwhile = {});
    template <class P>
    P& head(const std::function<bool(Piece&)>& ready = {}, const std::function<void()>& meanwhile = {}) {
        return static_cast<P&>(head(ready, meanwhile));
    }
    // Takes piece `i` out of the line: the head once handed on, or one
    // that turned out not to be wanted. One still being done is told to
    // stop; what it holds goes back once it ends.
    void remove(std::size_t i = 0);
    // Tells every piece to stop and waits for the helpers; the line is
    // left as it is, every piece in it ended.
    void stop();

    // Any thread's.

    // Gives back what `piece` holds of the share beyond `bytes`.
    void shrinkTo(Piece& piece, std::uint64_t bytes);
    // `piece` made `bytes` more that the consumer has not taken; counted
    // until it leaves the line, or is forgotten.
    void gave(Piece& piece, std::uint64_t bytes);
    void forget(Piece& piece);
    // What the pieces in the line hold of the share.
    std::uint64_t held() const;
    // What the pieces in the line made that the consumer has not taken.
    std::uint64_t ahead() const;
    std::uint64_t aheadOf(const Piece& piece) const;
    // Runs `change` under the pipeline's lock, and wakes the consumer: for
    // what a piece being done tells it on the way.
    void update(const std::function<void()>& change);
    // Runs `view` under the lock, told whether `piece` is done: for what
    // the consumer reads of a piece still being done.
    void look(const Piece& piece, const std::function<void(bool done)>& view) const;
    // Whether work on `piece` should stop: the pipeline stops, or the
    // piece left the line.
    bool stopping(const Piece& piece) const {
        return stop_.load(std::memory_order_relaxed) || piece.removed_.load(std::memory_order_relaxed);
    }
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

private:
    // The first piece a helper may take; null when there is none.
    PiecePtr claimable() const;
    // `piece` is no longer there for a helper to take.
    void close(const Piece& piece);
    // Does `piece` with the lock released, then marks it done.
    void run(const PiecePtr& piece, bool head, std::unique_lock<std::mutex>& lock);
    // A helper's loop: pieces as long as there are any to take.
    void help();
    // Gives back what `piece` holds and made; under the lock.
    void leave(Piece& piece);

    const Shape shape_;
    const Work work_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a piece ended, or told something
    enum class Waiting { No, ForHead, ForAny } waiting_ = Waiting::No;  // the consumer, on changed_
    std::deque<PiecePtr> line_;
    std::uint64_t held_ = 0;
    std::uint64_t ahead_ = 0;
    std::deque<PiecePtr> open_;  // pieces a helper may take and none has, in order
    unsigned helpers_ = 0;     // started and not yet ended
    unsigned idle_ = 0;        // of those, not doing a piece
    std::atomic<bool> stop_{false};
    TaskGroup group_;  // last: waited for before the rest goes
};

}  // namespace vorlane::exec
