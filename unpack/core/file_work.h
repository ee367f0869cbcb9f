// What the readers of one file work with, on every thread that reads it:
// the limits and the threads the run gives (how widely a piece of work is
// shared is exec/'s rule alone), its memory budget, and what
// the file's readers share as they go (the bytes unpacked, whether the
// limit was reached, whether the scan was abandoned).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "exec/pool.h"
#include "exec/threads.h"
#include "unpack/core/budget.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

struct Limits {
    // Archives inside archives followed this deep; a member of the file's
    // own archive is at depth 1, and so is a compressed stream's content.
    unsigned maxNesting = 16;
    // Bytes unpacked from one file on disk, over all members at all levels.
    std::uint64_t maxUnpacked = std::uint64_t{16} << 30;
};

// Who may help with the blocks of a stream and the members of a large zip:
// tasks on a pool.
struct Helping {
    exec::Pool* pool = nullptr;  // none: one thread reads them all
    unsigned threads = 1;        // at most this many threads in all
    // Zips with fewer members, or fewer packed bytes, are read on one thread.
    std::size_t fromMembers = 16;
    std::uint64_t fromBytes = std::uint64_t{8} << 20;
    // Small members that lie together are read in one piece of at most
    // this many bytes, and taken by one thread.
    std::size_t runBytes = 256 << 10;
};

struct FileWork {
    FileWork(const Limits& limits, MemoryBudget& budget, const Helping& helping = Helping{})
        : limits(limits), budget(budget), helping(helping), count{unpacked, limits.maxUnpacked} {}
    const Limits& limits;
    MemoryBudget& budget;  // what all decoders of the run share
    const Helping& helping;
    std::atomic<std::uint64_t> unpacked{0};
    const UnpackCount count;
    std::atomic<bool> limitReached{false};
    // Some decoder was refused memory that others held: the file is to be
    // read again alone, so that its verdict is the one a single thread gives.
    std::atomic<bool> memoryRefused{false};
    bool alone = false;  // it is being read alone: nothing else holds memory
    const std::atomic<bool>* cancel = nullptr;  // the whole scan is abandoned when set
    // The file on disk, and where reads of it are counted, for a progress
    // report; spools are not counted.
    int diskFd = -1;
    std::atomic<std::uint64_t>* diskRead = nullptr;

    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
    // How work on `amount` is spread over the helping pool, as exec/
    // decides it: on the calling thread alone without a pool, for a file
    // read alone, or below `from`.
    exec::Spread spread(exec::Amount amount = {}, exec::Amount from = {}) const {
        if (helping.pool == nullptr) return {};
        return exec::spread(helping.pool, alone ? 1 : helping.threads, amount, from);
    }
    // The threads that may read one stream's blocks, or one archive's
    // members, side by side.
    unsigned helpers() const { return spread().threads; }
    // Where reads of `fd` are counted: only the file on disk's.
    std::atomic<std::uint64_t>* counted(int fd) const { return fd == diskFd ? diskRead : nullptr; }
};

}  // namespace vorlane::unpack
