// The input of a bzip2 stream read in parallel: kept in chunks that never
// move once read, so that tasks read them while more is read, with every
// place a block or stream-end magic shows in it; and what a run of its
// bits makes as a stream of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/codecs/bzip2_bits.h"
#include "unpack/core/source.h"

namespace vorlane::unpack::bzip2 {

struct Chunk {
    std::uint64_t begin = 0;  // in bytes
    std::vector<unsigned char> bytes;
    std::uint64_t end() const { return begin + bytes.size(); }
};
using Chunks = std::vector<std::shared_ptr<const Chunk>>;

// Up to 57 bits from bit `at` of the input held in `chunks`.
bool bitsIn(const Chunks& chunks, std::uint64_t at, unsigned count, std::uint64_t& value);

// Bits [begin, end) of the input as a stream of their own: a header, the
// bits moved to start on a byte, and, when `closed`, an end with `crc`.
std::vector<unsigned char> wrap(const Chunks& chunks, std::uint64_t begin, std::uint64_t end, unsigned level,
                                bool closed, std::uint32_t crc);

class Input {
public:
    // What upstream fails with goes to `failure`, unless one is there.
    Input(Source& upstream, ScanFailure& failure) : upstream_(upstream), failure_(failure) {}

    // Reads one more chunk; false once the input has ended.
    bool more();
    // Reads until bit `end` is in: false when the input ends first.
    bool have(std::uint64_t end);
    std::uint64_t bits() const { return std::uint64_t{8} * bytes_; }
    bool ended() const { return ended_; }
    // The chunks that hold bits [begin, end).
    Chunks chunksFor(std::uint64_t begin, std::uint64_t end) const;
    // Up to 57 bits from bit `at`, read as far as needed; false past the end.
    bool bitsAt(std::uint64_t at, unsigned count, std::uint64_t& value);
    // The chunks wholly before bit `at` are not read again.
    void dropBefore(std::uint64_t at);
    // The magics found, in order, and not yet passed.
    std::deque<Mark>& marks() { return marks_; }

private:
    Source& upstream_;
    ScanFailure& failure_;
    std::deque<std::shared_ptr<const Chunk>> chunks_;  // from the piece being read on
    std::uint64_t bytes_ = 0;
    bool ended_ = false;
    const unsigned char* left_ = nullptr;  // of upstream's last block, not yet in a chunk
    std::size_t leftSize_ = 0;
    MarkFinder finder_;
    std::deque<Mark> marks_;
    std::vector<Mark> found_;
};

}  // namespace vorlane::unpack::bzip2
