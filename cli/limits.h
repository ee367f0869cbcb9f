// How many folder handles and threads the process's limits allow the walk.
#pragma once

#include <cstddef>

#include "exec/threads.h"

namespace vorlane::cli {

// Descriptors a thread may hold at once beside the cached folders: a file or
// a folder being listed, and two folders reopened on the way to it.
inline constexpr std::size_t kDescriptorsPerThread = 4;
// Standard streams, and what libraries open on their own.
inline constexpr std::size_t kReservedDescriptors = 16;
// Folder handles kept at the least, however low the limit.
inline constexpr std::size_t kLeastFolderHandles = 8;

// What one of the walk's threads holds beside its stack: its descriptors,
// a read buffer, a folder listing's buffer and a little more.
inline constexpr exec::ThreadNeeds kWalkThread{kDescriptorsPerThread, kReservedDescriptors + kLeastFolderHandles,
                                               (256 << 10) + (32 << 10) + (256 << 10)};

// Folder handles the walk may keep open with `threads` threads: half the
// descriptor limit, less what the threads use at once for files and
// listings.
std::size_t folderHandleCap(unsigned threads);

}  // namespace vorlane::cli
