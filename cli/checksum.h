// The SHA-256 of a file's stored bytes, taken from the blocks the scan
// reads, with Nettle (which uses the processor's SHA instructions where it
// has them). Nettle is in every run already, as libarchive's own: a second
// library of hashes would add to every run's start and memory.
#pragma once

#include <nettle/sha2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane::cli {

class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // The bytes of a block read at `offset`. What the sum already holds is
    // skipped; a block past its end (a gap) spoils it.
    void add(const unsigned char* data, std::size_t size, std::uint64_t offset);
    // Reads the rest of the open file `fd`, from where the sum has got to
    // until a read returns nothing, through `buffer`; a failed read spoils
    // it. Each read is counted in `counted` when set.
    void readRest(int fd, unsigned char* buffer, std::size_t size, std::atomic<std::uint64_t>* counted);
    void spoil() { ok_ = false; }
    // How far the sum has got: the bytes it holds.
    std::uint64_t position() const { return position_; }
    // The sum in lower-case hexadecimal; empty when spoiled.
    std::string hex();

private:
    sha256_ctx context_;
    std::uint64_t position_ = 0;
    bool ok_ = true;
};

}  // namespace vorlane::cli
