// Scanning one file for the flash device path form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane {

namespace exec {
class Pool;
}

enum class ScanVerdict {
    NoSuspiciousCode,     // the whole file was read and holds no occurrence
    FlashAccessDetected,  // an occurrence was found; see ScanResult::offset
    ScanFailed,           // the file could not be scanned; see ScanResult::failure
};

enum class ScanFailure {
    None,
    NoFileChosen,  // empty name
    FileNotFound,  // no such file or path
    NotAFile,      // folder, device, FIFO, socket
    AccessDenied,  // no read permission
    ReadError,     // a read failed part-way
    OutOfMemory,   // no memory for the read buffer
    TooManyOpenFiles,  // no descriptor left, even after closing what could be
    PasswordProtected,   // a member is encrypted; no password is ever asked for
    DamagedArchive,      // truncated, bad data or a checksum that does not match
    UnsupportedArchive,  // a method or format that cannot be read
    NestedTooDeep,       // archives inside archives past the nesting limit
    UnpackLimitReached,  // more unpacked bytes than the limit allows
    NoSpaceLeft,         // the disk or quota that holds a spool is full
};

struct ScanResult {
    ScanResult(ScanVerdict verdict = ScanVerdict::ScanFailed, std::uint64_t offset = 0,
               ScanFailure failure = ScanFailure::None)
        : verdict(verdict), offset(offset), failure(failure) {}

    ScanVerdict verdict = ScanVerdict::ScanFailed;
    std::uint64_t offset = 0;  // 0-based offset of the first occurrence, for a detection
    ScanFailure failure = ScanFailure::None;
    // Where inside the file the detection or failure is: the member names
    // from the outermost archive in; empty for the file's own bytes.
    std::vector<std::string> member;
    std::uint64_t bytesRead = 0;      // of the file itself
    std::uint64_t bytesUnpacked = 0;  // from inside it, at every level
};

// The text shown after "Scan Failed: ", e.g. "File Not Found.".
std::string_view failureReason(ScanFailure failure);

// Default size of one read: large enough that system calls cost next to
// nothing, small enough to stay in the processor's cache while it is
// scanned. Measured against 128 KiB and 1 MiB: as fast as 1 MiB in one
// stream and in ranges, and a folder walk's threads take a third less memory.
inline constexpr std::size_t DefaultReadSize = 256 * 1024;

// One aligned read buffer, kept by a caller that scans many files in turn.
// A buffer that could not be allocated is not ok(), and every scan through it
// reports ScanFailure::OutOfMemory.
class ScanBuffer {
public:
    explicit ScanBuffer(std::size_t readSize = DefaultReadSize);
    ~ScanBuffer();
    ScanBuffer(const ScanBuffer&) = delete;
    ScanBuffer& operator=(const ScanBuffer&) = delete;

    bool ok() const { return base_ != nullptr; }
    std::size_t readSize() const { return readSize_; }
    // Where reads go: readSize() bytes, 64-byte aligned.
    unsigned char* readArea() const { return base_; }

private:
    unsigned char* base_ = nullptr;
    std::size_t readSize_ = 0;
};

// Sees each block of the file as it is read, with its offset: for work that
// wants the same bytes without reading them again. Called from whichever
// thread read the block.
using BlockObserver = std::function<void(const unsigned char* data, std::size_t size, std::uint64_t offset)>;

// Reads up to `n` bytes at `offset` as pread does: the count read, 0 at the
// end of the file, or -1 with errno set.
using ReadAt = std::function<ssize_t(int fd, void* buffer, std::size_t n, std::uint64_t offset)>;

// How a large file is split into byte ranges read on several threads. The
// result is always the one a single sequential read gives: the same verdict,
// the first occurrence in the file, the same failure.
struct ScanOptions {
    std::size_t readSize = DefaultReadSize;
    // The pool whose threads read the ranges; the process's shared pool
    // when null.
    exec::Pool* pool = nullptr;
    // Threads that read, the calling one included, at most the pool's: 0
    // takes the whole pool, 1 reads sequentially on the calling thread.
    unsigned threads = 0;
    // Files smaller than this, and files on a rotational disk that are not
    // already in memory, are read sequentially.
    std::uint64_t parallelFrom = std::uint64_t{32} << 20;
    bool sequentialOnRotationalDisk = true;
    // Bytes each range covers; each also reads the 7 bytes past its end.
    std::uint64_t rangeSize = std::uint64_t{4} << 20;
    // Reads `n` bytes at `offset`, as pread does; tests put faults in here.
    ReadAt readAt;
    // Shown every block read, when set.
    BlockObserver observer;
    // When set and true, the scan stops at the next block and fails: it is
    // abandoned, never taken as safe.
    const std::atomic<bool>* cancel = nullptr;
    // When set, counts the bytes read as they are read, for a progress
    // report on another thread.
    std::atomic<std::uint64_t>* bytesRead = nullptr;
};

// Reads the named file once from its first byte and reports the first
// occurrence. The file is only ever opened read-only, never created, and it
// is closed before returning; readSize must be at least 1. A large file may
// be read in byte ranges on the shared pool, one buffer of about `readSize`
// bytes for each thread that reads; the overload with a ScanBuffer reads
// in one stream, through that buffer alone.
ScanResult ScanFile(const std::string& fileName, std::size_t readSize = DefaultReadSize);
ScanResult ScanFile(const std::string& fileName, ScanBuffer& buffer);
// With the options above; a large file may be read on several threads, and
// the call returns only when all of them are done.
ScanResult ScanFile(const std::string& fileName, const ScanOptions& options);

// Scans an open regular file from its current offset to its end: to the
// first read that returns nothing, whatever length the file had when it was
// opened (`size`, from fstat), since that length may be stale.
ScanResult ScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer);
// The same, reading a large file in ranges as the options say; `buffer`
// serves the calling thread.
ScanResult ScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer, const ScanOptions& options);

// Opens the named file for a scan, as ScanFile does: read-only, and only when
// it is a regular file (following links). Returns the descriptor and its
// length, or -1 with the reason in `why`.
int openFileToScan(const std::string& fileName, std::uint64_t& size, ScanFailure& why);

// Opens the entry `name` of the folder `dirFd` for reading when it is a
// regular file, and never through a link: a link, or anything else that is
// not a regular file, is refused as NotAFile. Returns the descriptor and its
// length, or -1 with the reason in `why`.
int openRegularFileAt(int dirFd, const char* name, std::uint64_t& size, ScanFailure& why);

}  // namespace vorlane
