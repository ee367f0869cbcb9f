// Deflate64 data (zip method 9), as Windows' own zip writes it for large
// files: deflate with a 64 KiB window, a length code 285 that takes 16 more
// bits, and distance codes 30 and 31. Decoded here, a symbol at a time with
// canonical Huffman tables; bad data or an early end is a damaged member.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class Deflate64Source : public Source {
public:
    explicit Deflate64Source(Source& upstream);
    ssize_t read(const unsigned char** block) override;

    // A Huffman code as counts of codes of each length and the symbols in
    // code order.
    struct Code {
        std::array<std::uint16_t, 16> count{};
        std::vector<std::uint16_t> symbol;
    };

private:
    // Takes `n` bits, least significant first; false at the end of input.
    bool bits(unsigned n, std::uint32_t& value);
    // One symbol of `code`; -1 at the end of input or on a code not in it.
    int decode(const Code& code);
    bool startBlock();
    bool readDynamicTables();
    // Writes one byte of output, into the window too.
    void put(unsigned char byte) {
        window_[position_ & kWindowMask] = byte;
        out_.data()[made_++] = byte;
        ++position_;
    }

    static constexpr std::size_t kWindow = 1 << 16;
    static constexpr std::size_t kWindowMask = kWindow - 1;

    Cursor in_;
    std::uint64_t bitBuffer_ = 0;
    unsigned bitCount_ = 0;

    enum class State { BlockHeader, Stored, Huffman, Done } state_ = State::BlockHeader;
    bool lastBlock_ = false;
    std::uint32_t storedLeft_ = 0;
    Code lengths_;
    Code distances_;
    std::uint32_t copyLeft_ = 0;  // of a match not yet all written
    std::uint32_t copyDistance_ = 0;

    std::vector<unsigned char> window_;
    std::uint64_t position_ = 0;  // bytes decoded so far
    Block out_;
    std::size_t made_ = 0;
};

}  // namespace vorlane::unpack
