// One memory budget for every decoder in the process, so that a dictionary
// size written in an archive cannot make the threads together take more
// memory than the machine has.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorlane::unpack {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t total) : total_(total) {}

    // Takes `bytes` from the budget. A thread that holds nothing yet waits
    // while others hold what it needs; one that already holds some does
    // not wait, so two can never wait for each other. False when the bytes
    // cannot be had: more than the whole budget, or not now for a holder.
    bool reserve(std::uint64_t bytes, bool holdsSome);
    void release(std::uint64_t bytes);

    void setTotal(std::uint64_t total);
    std::uint64_t total() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t total_;
    std::uint64_t used_ = 0;
};

// The process's budget; 1 GiB unless set.
MemoryBudget& memoryBudget();

// What one thread holds of the budget, given back when it ends.
class Reservation {
public:
    Reservation() = default;
    ~Reservation() { release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Grows this reservation to `bytes` in all. `othersHeld` tells whether
    // the thread already holds other reservations.
    bool growTo(std::uint64_t bytes, bool othersHeld);
    void release();
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

}  // namespace vorlane::unpack
