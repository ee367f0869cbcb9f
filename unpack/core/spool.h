// An unnamed file for a member that must be read with seeks: never visible
// by name, gone when closed or when the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "scan/scan_file.h"
#include "unpack/core/budget.h"

namespace vorlane::unpack {

class Source;

class Spool {
public:
    // A spool held in memory is charged to `chain`'s budget as it grows.
    explicit Spool(MemoryChain& chain) : memory_(chain) {}
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // An unnamed file in $TMPDIR, else in /var/tmp, else in memory; false
    // with the reason when none can be had.
    bool open(ScanFailure& why);
    // The same with the folders to try given.
    bool open(ScanFailure& why, std::initializer_list<const char*> folders);
    // Appends; false with the reason when the spool is full.
    bool write(const unsigned char* data, std::size_t size, ScanFailure& why);
    // Writes at `at`, leaving the size kept for write() alone: for a spool
    // in a file, written by several threads at places of their own.
    bool writeAt(const unsigned char* data, std::size_t size, std::uint64_t at, ScanFailure& why) const;
    int descriptor() const { return fd_; }
    bool inMemory() const { return inMemory_; }

private:
    int fd_ = -1;
    bool inMemory_ = false;
    std::uint64_t size_ = 0;
    Reservation memory_;
};

// Copies everything `bytes` holds into an open spool; false with the reason.
bool spoolAll(Source& bytes, Spool& spool, ScanFailure& why);

}  // namespace vorlane::unpack
