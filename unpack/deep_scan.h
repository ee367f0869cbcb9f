// Scanning a file and what is packed inside it: its stored bytes first, as
// ScanFile reads them, then, when those bytes are an archive or a
// compressed stream, every member at every level.
#pragma once

#include <cstdint>
#include <string>

#include "scan/scan_file.h"
#include "unpack/core/budget.h"
#include "unpack/core/file_work.h"

namespace vorlane::unpack {

struct DeepOptions {
    ScanOptions scan;  // how the stored bytes are read
    Limits limits;
    bool unpack = true;  // false scans the stored bytes only
    // What all decoders of the run share; defaultBudget() when null.
    MemoryBudget* budget = nullptr;
    // Who reads the members of a large zip; by default the pool and as many
    // threads as read the stored bytes.
    Helping helping;
};

// Scans the named file, opened as ScanFile opens it.
ScanResult deepScanFile(const std::string& fileName, const DeepOptions& options);
// Scans what `fd` gives until it ends, as a pipe gives it: held in an
// unnamed spool when it is to be looked into, and scanned from there. The
// spool holds no more than the unpack limit; past it, every byte is still
// matched as it passes, and without a detection the file is a failure.
ScanResult deepScanStream(int fd, ScanBuffer& buffer, const DeepOptions& options, const std::string& name);
// Scans the open regular file `fd` of `size` bytes (its length at open)
// from its first byte; `name` names a compressed stream's single member.
ScanResult deepScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer, const DeepOptions& options,
                        const std::string& name);

// Member names come back from archives in the locale's character set:
// takes the user's locale, or UTF-8 where that is plain C.
void useLocaleForNames();

}  // namespace vorlane::unpack
