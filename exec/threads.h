// How many threads the work runs on: decided here, once for the whole
// process, and once for each piece of work that may be shared among the
// pool's threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::exec {

class Pool;

// What one working thread holds beside its stack, as its caller knows it.
struct ThreadNeeds {
    std::size_t descriptors = 0;       // open at once
    std::size_t fixedDescriptors = 0;  // held by the process however many threads there are
    std::size_t bytes = 0;             // buffers and the like
};

// The threads to work on, the calling one included: `requested` (as -j
// gives it), or else the processors this process may use; then no more
// than the descriptor limit and the address-space limit let work at once,
// each thread with its stack and what `needs` says. At least 1, at most
// 1024.
unsigned threadCount(unsigned requested, const ThreadNeeds& needs = {});

// How much there is of a piece of work.
struct Amount {
    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;
};

// How one piece of work is spread over a pool's threads: the pool, and
// how many of its threads share the work, the calling one included.
struct Spread {
    Pool* pool = nullptr;  // null when the work stays on the calling thread
    unsigned threads = 1;
    bool parallel() const { return threads > 1; }
};

// The one rule for whether, and how widely, work is shared: `asked`
// threads (0: all the pool's, 1: the calling thread alone), at most the
// pool's, on `pool` or else the process's shared pool. The calling thread
// alone when `work` is below `from` in bytes or in pieces: too little for
// handing it over to pay.
Spread spread(Pool* pool, unsigned asked, Amount work = {}, Amount from = {});

// The processors in this process's affinity mask, fewer when its control
// group's CPU quota allows less; at least 1.
unsigned availableCpus();

// The descriptors this process may have open, as its soft limit says.
std::size_t descriptorLimit();

// The address space the process maps now, from /proc/self/statm; 0 when
// it cannot be read.
std::uint64_t addressSpaceInUse();

}  // namespace vorlane::exec
