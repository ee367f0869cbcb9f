// Reading one large file as byte ranges on several threads.
#pragma once

#include <cstdint>

#include "scan/scan_file.h"

namespace vorlane::detail {

// Threads to use when the options leave it open: the processors this
// process may use, at most 8.
unsigned automaticThreads();

// True when the file lies on a rotational disk, where one sequential
// stream reads fastest.
bool onRotationalDisk(int fd);

// True when sampled pages spread over the file are all in the page cache,
// so reading it touches no disk.
bool inPageCache(int fd, std::uint64_t size);

// Scans the open regular file `fd` from its current offset in one stream,
// to the first read that returns nothing. Reads go through the options'
// readAt when it is set, else through read().
ScanResult scanSequential(int fd, std::uint64_t size, ScanBuffer& buffer, const ScanOptions& options);

// Scans the open regular file `fd` of `size` bytes (its length when opened;
// bytes added later are read by the last range) on up to `threads` threads,
// the calling one with `buffer`. Gives what a sequential scan gives.
ScanResult scanRanges(int fd, std::uint64_t size, const ScanOptions& options, unsigned threads,
                      ScanBuffer& buffer);

}  // namespace vorlane::detail
