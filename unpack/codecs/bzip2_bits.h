// The bit-level pieces of reading bzip2 in parallel: finding where blocks
// and stream ends may start, at any bit, and copying a run of bits so that
// it starts on a byte; and what the bytes after a stream make of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlane::unpack::bzip2 {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr unsigned kMagicBits = 48;

// Where a 48-bit magic starts, in bits from the start of the stream.
struct Mark {
    std::uint64_t bit;
    bool end;  // the end-of-stream magic, else a block's
    bool operator==(const Mark&) const = default;
};

// Every magic that lies wholly inside `data`, whose first byte is byte
// `firstByte` of the stream, appended to `out` in order.
void findMarks(const unsigned char* data, std::size_t size, std::uint64_t firstByte, std::vector<Mark>& out);
// The same, one bit position at a time: the reference for findMarks.
void findMarksSimple(const unsigned char* data, std::size_t size, std::uint64_t firstByte, std::vector<Mark>& out);

// Finds the magics of a stream fed to it in pieces of any size, those
// that span two pieces included.
class MarkFinder {
public:
    void feed(const unsigned char* data, std::size_t size, std::vector<Mark>& out);

private:
    static constexpr std::size_t kKeep = 7;  // a magic spans at most 7 bytes
    unsigned char tail_[kKeep]{};
    std::size_t tailSize_ = 0;
    std::uint64_t fed_ = 0;
};

// Bits written one after the other, the first of each byte its highest.
class BitWriter {
public:
    void put(std::uint64_t value, unsigned count);
    // `count` bits of `source`, from bit `from` on.
    void append(const unsigned char* source, std::uint64_t from, std::uint64_t count);
    // Zeros up to the next whole byte.
    void padToByte();
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
    unsigned used_ = 0;  // bits of the last byte in use; 0 when it is whole
};

// `count` bits of `data` from bit `from`, the first the highest; count <= 57.
std::uint64_t bitsAt(const unsigned char* data, std::uint64_t from, unsigned count);

// What follows the end of a stream, as bzip2 itself reads it, from the next
// `size` bytes (at least 4 unless the input ends there): another stream
// when they are a header ("BZh" and a level); the input cut short when it
// ends in the first bytes of one; otherwise nothing more of it, the end
// or bytes that are not read.
enum class AfterStream { Stream, Cut, End };
AfterStream afterStream(const unsigned char* next, std::size_t size);

}  // namespace vorlane::unpack::bzip2
