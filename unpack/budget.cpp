/*
 * Counts bytes in use against a total under one mutex; a caller that holds nothing sleeps until a
 * release or a new total lets it decide again, and Reservation turns its growth and end into
 * reserve and release calls.
 */
#include "unpack/budget.h"

namespace vorlane::unpack {

bool MemoryBudget::reserve(std::uint64_t bytes, bool holdsSome) {
    std::unique_lock lock(mutex_);
    if (bytes > total_) return false;
    if (holdsSome) {
        if (used_ + bytes > total_) return false;
    } else {
        // A total lowered during the wait ends it too, or a request now above the whole budget
        // would sleep forever.
        freed_.wait(lock, [&] { return used_ + bytes <= total_ || bytes > total_; });
        if (bytes > total_) return false;
    }
    used_ += bytes;
    return true;
}

void MemoryBudget::release(std::uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    freed_.notify_all();
}

void MemoryBudget::setTotal(std::uint64_t total) {
    {
        const std::lock_guard lock(mutex_);
        total_ = total;
    }
    freed_.notify_all();
}

std::uint64_t MemoryBudget::total() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

MemoryBudget& memoryBudget() {
    static MemoryBudget budget(std::uint64_t{1} << 30);
    return budget;
}

bool Reservation::growTo(std::uint64_t bytes, bool othersHeld) {
    if (bytes <= bytes_) return true;
    if (!memoryBudget().reserve(bytes - bytes_, othersHeld || bytes_ > 0)) return false;
    bytes_ = bytes;
    return true;
}

void Reservation::release() {
    if (bytes_ > 0) memoryBudget().release(bytes_);
    // Zeroed so that the destructor, running after an explicit release, gives nothing back twice.
    bytes_ = 0;
}

}  // namespace vorlane::unpack
