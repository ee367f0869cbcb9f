// Scanning the operands of vorlane-scan, and with -r every regular file below
// the folders among them, on several threads, with results in a fixed order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exec/pool.h"
#include "scan/scan_file.h"
#include "unpack/unpacker.h"

namespace vorlane::cli {

struct WalkOptions {
    bool recursive = false;
    // Threads that scan, the calling one included, at most the pool's; 1
    // runs everything on the calling thread.
    unsigned threads = 1;
    // The pool the walk's tasks run on; when null, the walk makes one of
    // `threads` for its own time.
    exec::Pool* pool = nullptr;
    // About how many listed entries may wait ahead of the output; memory
    // stays bounded by this, plus the listing of the folder being read.
    std::size_t window = 65536;
    std::size_t readSize = DefaultReadSize;
    // Folder handles kept open at most; 0 takes it from the descriptor limit.
    std::size_t maxOpenFolders = 0;
    // Look inside archives and compressed files, within these limits.
    bool unpack = true;
    unpack::Limits limits;
    // What all decoders of the walk share; a default of 1 GiB when null.
    unpack::MemoryBudget* budget = nullptr;
    // Counts the bytes read from disk as they are read, when set.
    std::atomic<std::uint64_t>* bytesRead = nullptr;
    // Names below a folder operand that match any of these globs (as
    // fnmatch matches a name in its folder) are skipped, and counted here.
    std::vector<std::string> exclude;
    std::atomic<std::uint64_t>* excluded = nullptr;
    // Told of each folder operand below which no file was there to scan.
    std::function<void(const std::string& operand)> noFiles;
};

// Gets every result on the calling thread, in output order: the operands in
// the order given and, below a folder, its entries sorted by name bytes,
// depth first. The path is the operand as given, joined with "/" to the
// names below it. The operand "-" is standard input.
using ResultSink = std::function<void(const std::string& path, const ScanResult& result)>;

// Every entry below a folder is scanned, skipped as a link, FIFO, device or
// socket, or reported with a failure: none is passed over in silence.
// Returns how many threads took part: the calling one, and the pool's that
// ran any task meanwhile.
unsigned scanAll(const std::vector<std::string>& operands, const WalkOptions& options,
                 const ResultSink& sink);

}  // namespace vorlane::cli
