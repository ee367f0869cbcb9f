// Finding the flash device path form in a stream of blocks, wherever the
// blocks split it: the matcher plus the 7 bytes carried from one block to
// the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/matcher.h"

namespace vorlane {

// Keeps the last `keep` bytes of a stream in `tail` (which holds `held` of
// them now), as the next `size` bytes at `data` pass: what a search carries
// over to find a match split between two blocks.
void keepLastBytes(unsigned char* tail, std::size_t& held, std::size_t keep, const unsigned char* data, std::size_t size);

class FlashStream {
public:
    // `start` is the stream position of the first byte fed; offsets count
    // from the same origin.
    explicit FlashStream(std::uint64_t start = 0) : position_(start) {}

    // Looks at the next `size` bytes of the stream. Returns true once an
    // occurrence has been seen, in this block or before; later blocks are
    // then ignored.
    bool feed(const unsigned char* data, std::size_t size);
    // Looks at `count` zero bytes, as a hole in a sparse stream reads.
    bool feedZeros(std::uint64_t count);

    bool found() const { return found_; }
    // Stream position of the first occurrence, when found().
    std::uint64_t offset() const { return offset_; }
    // Stream position just past the last byte fed.
    std::uint64_t position() const { return position_; }

private:
    static constexpr std::size_t kCarry = FlashPatternLength - 1;
    unsigned char carry_[kCarry] = {};
    std::size_t carried_ = 0;  // the stream's last bytes, at most kCarry
    std::uint64_t position_;
    std::uint64_t offset_ = 0;
    bool found_ = false;
};

}  // namespace vorlane
