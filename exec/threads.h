// How many threads the work runs on: decided here, once, for the whole
// process.
#pragma once

#include <cstddef>

namespace vorlane::exec {

// Descriptors a thread may hold at once beside the cached folders: a file or
// a folder being listed, and two folders reopened on the way to it.
inline constexpr std::size_t kDescriptorsPerThread = 4;
// Standard streams, and what libraries open on their own.
inline constexpr std::size_t kReservedDescriptors = 16;
// Folder handles kept at the least, however low the limit.
inline constexpr std::size_t kLeastFolderHandles = 8;

// The processors in this process's affinity mask, fewer when its control
// group's CPU quota allows less; at least 1.
unsigned availableCpus();

// The most threads that can work at once within the descriptor limit, each
// with a file and a folder listing open, beside the kept folder handles.
unsigned threadsForDescriptors();

// The most threads whose stacks and buffers of `perThread` bytes fit in half
// of what the address-space limit leaves, the calling thread included; no
// bound when no limit is set.
unsigned threadsForMemory(std::size_t perThread);

// The descriptors this process may have open, as its soft limit says.
std::size_t descriptorLimit();

// What one working thread holds beside the work itself: its stack, a read
// buffer, a folder listing's buffer and a little more.
std::size_t bytesPerThread();

// The threads to work on, the calling one included: `requested` (as -j
// gives it), or else the processors this process may use; then no more
// than the address-space and descriptor limits let work at once. At least
// 1, at most 1024.
unsigned threadCount(unsigned requested);

}  // namespace vorlane::exec
