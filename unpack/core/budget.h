// One memory budget for every decoder in the process, so that a dictionary
// size written in an archive cannot make the threads together take more
// memory than the machine has, and a verdict never depends on how many
// threads shared it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorlane::unpack {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t total) : total_(total) {}

    enum class Grant {
        Granted,
        // Others hold what is missing: the same request, alone, may succeed.
        Busy,
        // More than the whole budget, with what the caller's own chain holds.
        TooLarge,
    };
    // Takes `bytes` more for a caller whose enclosing decoders hold
    // `chainHeld`. A caller that holds nothing at all waits while others
    // hold what it needs; one that holds some never waits, so no two can
    // wait for each other. While a scan runs alone, or waits to, nobody
    // else waits either.
    Grant reserve(std::uint64_t bytes, std::uint64_t chainHeld, bool alone);
    void release(std::uint64_t bytes);

    // For a scan that was refused memory while others held some: waits
    // until nothing is held, then keeps everyone else out until leaveAlone.
    void enterAlone();
    void leaveAlone();

    void setTotal(std::uint64_t total);
    std::uint64_t total() const;
    std::uint64_t used() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::mutex aloneTurn_;  // one scan alone at a time
    std::uint64_t total_;
    std::uint64_t used_ = 0;
    int aloneWanted_ = 0;    // scans waiting to run alone, or running so
    bool aloneActive_ = false;
};

// What all decoders of a run share unless the user says otherwise.
inline constexpr std::uint64_t kDefaultMemoryBudget = std::uint64_t{1} << 30;

// The budget of callers that do not give one of their own.
MemoryBudget& defaultBudget();

// What one chain of decoders holds of a budget: a member task's own
// reservations, and those of the task it runs inside.
class MemoryChain {
public:
    explicit MemoryChain(MemoryBudget& budget, const MemoryChain* outer = nullptr, std::atomic<bool>* refused = nullptr,
                         bool alone = false)
        : budget_(&budget), outer_(outer), refused_(outer != nullptr && refused == nullptr ? outer->refused_ : refused),
          alone_(alone || (outer != nullptr && outer->alone_)) {}
    MemoryBudget& budget() const { return *budget_; }
    std::uint64_t held() const {
        std::uint64_t all = 0;
        for (const MemoryChain* c = this; c != nullptr; c = c->outer_) all += c->own_.load(std::memory_order_relaxed);
        return all;
    }
    bool alone() const { return alone_; }

private:
    friend class Reservation;
    MemoryBudget* budget_;
    const MemoryChain* outer_;
    std::atomic<bool>* refused_;  // set when others held what was needed
    bool alone_;
    std::atomic<std::uint64_t> own_{0};
};

// What one decoder holds of the budget, given back when it ends.
class Reservation {
public:
    explicit Reservation(MemoryChain& chain) : chain_(&chain) {}
    Reservation() = default;
    ~Reservation() { release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    void bind(MemoryChain& chain) { chain_ = &chain; }

    // Grows this reservation to `bytes` in all; false when it cannot be had.
    bool growTo(std::uint64_t bytes);
    // The same for memory that only speeds the work up: never waits, and a
    // refusal is no reason to read the file again alone.
    bool tryGrowTo(std::uint64_t bytes);
    void release();
    // Gives back what is held beyond `bytes`.
    void shrinkTo(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    MemoryChain& chain() const { return *chain_; }

private:
    MemoryChain* chain_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace vorlane::unpack
