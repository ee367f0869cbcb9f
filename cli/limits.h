// How many threads and open folders the process's limits allow.
#pragma once

#include <cstddef>

namespace vorlane::cli {

// The most threads that can work at once within the descriptor limit, each
// with a file and a folder listing open, beside the kept folder handles.
unsigned threadsForDescriptors();

// The most threads whose stacks and buffers of `perThread` bytes fit in half
// of what the address-space limit leaves, the calling thread included; no
// bound when no limit is set.
unsigned threadsForMemory(std::size_t perThread);

// Folder handles the walk may keep open with `threads` threads: half the
// descriptor limit, less what the threads use at once for files and
// listings.
std::size_t folderHandleCap(unsigned threads);

}  // namespace vorlane::cli
