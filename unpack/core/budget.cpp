/*
 * Shares a fixed number of bytes among decoders. A Reservation asks for only its growth, the
 * MemoryBudget grants or refuses it under mutex_, and the chain's own_ count follows, so that
 * later requests show what the chain already holds. Sleepers all use changed_, so whatever may let
 * one go on must notify it.
 */
#include "unpack/core/budget.h"

#include <algorithm>

namespace vorlane::unpack {

MemoryBudget::Grant MemoryBudget::reserve(std::uint64_t bytes, std::uint64_t chainHeld, bool alone) {
    std::unique_lock lock(mutex_);
    // Subtracting avoids overflow in the sum. With a total of 100, asking 60 while the chain holds
    // 50 fails, as 50 > 40.
    if (bytes > total_ || chainHeld > total_ - bytes) return Grant::TooLarge;
    if (alone) {
        // Nothing else is held while a scan runs alone: what is missing is its own.
        if (used_ + bytes > total_) return Grant::TooLarge;
        used_ += bytes;
        return Grant::Granted;
    }
    for (;;) {
        if (aloneWanted_ > 0) return Grant::Busy;
        if (used_ + bytes <= total_) break;
        if (chainHeld > 0) return Grant::Busy;
        changed_.wait(lock);
        // setTotal() may have lowered the total during the wait, and then no release would ever be
        // enough.
        if (bytes > total_) return Grant::TooLarge;
    }
    used_ += bytes;
    return Grant::Granted;
}

void MemoryBudget::release(std::uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    // Wakes all, since sleepers need different amounts and enterAlone() waits for zero.
    changed_.notify_all();
}

void MemoryBudget::enterAlone() {
    {
        const std::lock_guard lock(mutex_);
        ++aloneWanted_;
    }
    // Waiters give up at once, and holders finish or are refused and let go.
    changed_.notify_all();
    // Taken without mutex_, which the scan now alone needs to release memory and leave. The caller
    // must hold no reservation, or used_ never reaches 0.
    aloneTurn_.lock();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return used_ == 0; });
    aloneActive_ = true;
}

void MemoryBudget::leaveAlone() {
    {
        const std::lock_guard lock(mutex_);
        aloneActive_ = false;
        --aloneWanted_;
    }
    aloneTurn_.unlock();
    changed_.notify_all();
}

void MemoryBudget::setTotal(std::uint64_t total) {
    {
        const std::lock_guard lock(mutex_);
        // Takes nothing back: if used_ is now above the total, new requests wait or are refused
        // until enough is released.
        total_ = total;
    }
    changed_.notify_all();
}

std::uint64_t MemoryBudget::total() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

std::uint64_t MemoryBudget::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

MemoryBudget& defaultBudget() {
    static MemoryBudget budget(kDefaultMemoryBudget);
    return budget;
}

bool Reservation::growTo(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    if (chain_ == nullptr) return false;
    const MemoryBudget::Grant grant = chain_->budget().reserve(bytes - bytes_, chain_->held(), chain_->alone());
    if (grant != MemoryBudget::Grant::Granted) {
        // Only Busy is flagged, because running alone cannot help a request that is TooLarge.
        if (grant == MemoryBudget::Grant::Busy && chain_->refused_ != nullptr) chain_->refused_->store(true);
        return false;
    }
    chain_->own_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    bytes_ = bytes;
    return true;
}

bool Reservation::tryGrowTo(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    if (chain_ == nullptr) return false;
    // Asked as one that holds some already, so it is refused, not kept waiting.
    const std::uint64_t held = std::max<std::uint64_t>(chain_->held(), 1);
    if (chain_->budget().reserve(bytes - bytes_, held, chain_->alone()) != MemoryBudget::Grant::Granted) return false;
    chain_->own_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    bytes_ = bytes;
    return true;
}

void Reservation::shrinkTo(std::uint64_t bytes) {
    // A reservation without a chain holds 0 bytes, so it returns here before chain_ is used.
    if (bytes >= bytes_) return;
    const std::uint64_t freed = bytes_ - bytes;
    chain_->budget().release(freed);
    chain_->own_.fetch_sub(freed, std::memory_order_relaxed);
    bytes_ = bytes;
}

void Reservation::release() {
    if (bytes_ > 0) {
        chain_->budget().release(bytes_);
        chain_->own_.fetch_sub(bytes_, std::memory_order_relaxed);
    }
    bytes_ = 0;
}

}  // namespace vorlane::unpack
