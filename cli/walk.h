// Scanning the operands of vorlane-scan, and with -r every regular file below
// the folders among them, on several threads, with results in a fixed order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/exclude.h"
#include "cli/progress.h"
#include "exec/pool.h"
#include "scan/scan_file.h"
#include "unpack/core/file_work.h"

namespace vorlane::cli {

// What the walk passed over below the folder operands, never in silence.
struct Skipped {
    std::atomic<std::uint64_t> excluded{0};  // names matching --exclude
    std::atomic<std::uint64_t> links{0};     // links not followed
    std::atomic<std::uint64_t> loops{0};     // folders that are one holding them, through a link
    std::atomic<std::uint64_t> special{0};   // FIFOs, devices and sockets
    std::atomic<std::uint64_t> pseudo{0};    // folders on proc, sysfs and their kind
    std::atomic<std::uint64_t> otherFilesystems{0};  // folders not entered for --one-file-system
};

// A word about an operand beside its lines.
enum class OperandNote {
    NoFiles,           // a folder below which there was no file to scan
    PseudoFilesystem,  // a folder on a pseudo-filesystem: nothing below it is read
    FolderWithoutRecursive,  // a folder named without -r: its line says Not a File
};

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
    // What all decoders of the walk share; the default budget when null.
    unpack::MemoryBudget* budget = nullptr;
    // Counts the bytes read from disk as they are read, when set.
    std::atomic<std::uint64_t>* bytesRead = nullptr;
    // Links below a folder are followed: to a file, which is scanned, and to
    // a folder, which is walked, unless it holds the link (a cycle).
    bool followLinks = false;
    // Folders on another filesystem than their operand's are not entered.
    bool oneFileSystem = false;
    // The operand "-" is standard input; when false it names a file "-".
    bool dashIsStdin = true;
    // Names below a folder operand that match any of these are skipped: a
    // glob without "/" as fnmatch matches a name in its folder, one with "/"
    // the path below the operand (see cli/exclude.h).
    Excludes exclude;
    // What the walk passed over below the folder operands, counted by kind.
    Skipped* skipped = nullptr;
    // Told of an operand that got no line of its own to say what became of
    // it, or that needs a word besides its line.
    std::function<void(const std::string& operand, OperandNote note)> notice;
    // Each file's SHA-256, from the same read as the scan: its stored bytes
    // are then read in one stream.
    bool sha256 = false;
    // Large files being read, each with its own count of bytes read, for the
    // progress line; when set.
    LargeFiles* largeFiles = nullptr;
    // Each read of a file's stored bytes waits this long first. For tests
    // only: it makes a run last long enough to watch with small files.
    std::chrono::milliseconds readDelay{0};
};

// Gets every result on the calling thread, in output order: the operands in
// the order given and, below a folder, its entries sorted by name bytes,
// depth first. The path is the operand as given, joined with "/" to the
// names below it. The operand "-" is standard input; a FIFO or character
// device named as an operand is read as a stream too. `sha256` is the
// file's checksum in hexadecimal when it was asked for and all its bytes
// were read, else empty.
using ResultSink =
    std::function<void(const std::string& path, const ScanResult& result, const std::string& sha256)>;

// Every entry below a folder is scanned, reported with a failure, or
// skipped and counted in `skipped`: none is passed over in silence.
// Returns how many threads took part: the calling one, and the pool's that
// ran any task meanwhile.
unsigned scanAll(const std::vector<std::string>& operands, const WalkOptions& options,
                 const ResultSink& sink);

}  // namespace vorlane::cli
