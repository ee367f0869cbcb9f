// How many folder handles the process's limits allow.
#pragma once

#include <cstddef>

namespace vorlane::cli {

// Folder handles the walk may keep open with `threads` threads: half the
// descriptor limit, less what the threads use at once for files and
// listings.
std::size_t folderHandleCap(unsigned threads);

}  // namespace vorlane::cli
