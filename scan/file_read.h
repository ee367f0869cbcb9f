// How this process reads the files it scans, unpacks or lists, and names
// what went wrong: those reads go through here, so an interrupted call is
// retried and an error is reported the same way for each. Not through here:
// the sandboxed workers' reads of their input, which run a loop of their
// own with the same retry, and the one-call reads of small kernel files
// (/proc, /sys, a signal descriptor), where a short read only means less.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "scan/scan_file.h"

namespace vorlane {

// Reads from the descriptor's own offset instead of a given one.
inline constexpr std::uint64_t kAtCurrentOffset = ~std::uint64_t{0};

// One read of up to `n` bytes at `offset` (or from the descriptor's offset),
// retried while a signal interrupts it: the count read, 0 at the end of the
// file, or -1 with errno set.
ssize_t readOnce(int fd, void* into, std::size_t n, std::uint64_t offset);

// Reads until `n` bytes are in, the file ends or a read fails: the count
// read, fewer than `n` only at the end of the file, or -1 with errno set.
ssize_t readFully(int fd, void* into, std::size_t n, std::uint64_t offset);

// The reason for a failed open, stat or folder listing, from its errno.
ScanFailure failureFromErrno(int err);

// The reason a read failed part-way through a file, from its errno.
ScanFailure readFailure(int err);

}  // namespace vorlane
