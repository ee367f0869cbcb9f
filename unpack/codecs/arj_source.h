// The decoded bytes of an ARJ member packed with methods 1 to 3 (LZ77 with
// Huffman codes sent block by block, a window of 26 KiB) or 4 (LZ77 with
// lengths and distances in codes of fixed form, a window of 32 KiB), as
// arj and 7z decode them: `size` bytes from the packed ones in `packed`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class ArjSource : public Source {
public:
    ArjSource(Source& packed, unsigned method, std::uint64_t size);
    ~ArjSource() override;
    ArjSource(const ArjSource&) = delete;
    ArjSource& operator=(const ArjSource&) = delete;
    ssize_t read(const unsigned char** block) override;

    // A Huffman code as a block sends it; public for the tables it builds.
    struct Code;

private:
    // The next `n` bits (at most 16), first bit highest; the bits are
    // taken. After the packed bytes, zeros, as arj reads them, but only a
    // few: a code that needs more is damaged.
    bool bits(unsigned n, unsigned& value);
    bool peek16(unsigned& value);
    bool fill(unsigned n);
    bool decode(const Code& code, unsigned& symbol);
    bool readLengths(Code& code, unsigned count, unsigned countBits, int zerosAfter);
    bool readLiteralLengths();
    bool blockStart();
    // One literal or match; false when the data is damaged.
    bool step();

    Cursor packed_;
    unsigned method_;
    std::uint64_t size_, produced_ = 0;
    std::unique_ptr<Code> literal_, small_;  // the literal and length code; the code for lengths or distances
    std::unique_ptr<unsigned char[]> window_;
    Block out_;
    std::size_t made_ = 0;
    unsigned padding_ = 0;  // zero bytes read past the packed ones
    std::uint64_t buffer_ = 0;
    unsigned buffered_ = 0;
    std::uint32_t blockLeft_ = 0;  // symbols left in the block
    unsigned matchLeft_ = 0;
    std::uint32_t matchBack_ = 0;
    ScanFailure pending_ = ScanFailure::None;
};

}  // namespace vorlane::unpack
