// One piece of a bzip2 stream read in parallel, as cut at a magic, and
// how it is decoded: by libbz2, as a stream of its own made of the
// piece's bits, within what the unpack limit still lets the reader take.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>

#include "exec/pipeline.h"
#include "unpack/codecs/bzip2_input.h"
#include "unpack/core/mapped.h"
#include "unpack/core/budget.h"
#include "unpack/core/source.h"

namespace vorlane::unpack::bzip2 {

constexpr unsigned kCrcBits = 32;
// A block's bytes are held whole up to this; a larger block (long runs
// pack to much more than 900 kB) is decoded again by the reader, a piece
// at a time.
constexpr std::size_t kMostOut = 4 << 20;

// Deferred: stopped, on a task, where the pieces decoded ahead reach the
// unpack limit; the reader decodes it again.
enum class Result { Pending, Ok, TooLarge, Failed, NoMemory, Deferred };
enum class Starts { Block, End, Other };
enum class Ends { Mark, Cut, Input };

// One piece of the input, [begin, end) in bits.
struct Piece : exec::Pipeline::Piece {
    Starts starts = Starts::Other;
    Ends ends = Ends::Input;
    std::uint64_t begin = 0, end = 0;
    unsigned level = 9;  // of the stream it is thought to be in
    Chunks chunks;       // those it lies in, while it waits to be decoded
    Mapped out;
    std::size_t outSize = 0;
    Reservation memory;
    std::uint32_t crc = 0;  // the block's own, once decoded
    // It failed on bits of the input alone, before those put after them:
    // any longer piece from the same start fails the same way.
    bool failedWithin = false;
    Result result = Result::Pending;
};

// The most bits one block can take that libbz2 still reads: every symbol
// of a full block at its longest code, the most selectors, the code
// tables and the headers, with room to spare. bzip2 itself writes less
// than half of it.
std::uint64_t longestBlockBits(unsigned level);

// What libbz2 holds to decode a block of a stream of `level`.
std::uint64_t decoderBytes(unsigned level);

// Starts libbz2's decoder with its tables from `cache`.
bool openDecoder(bz_stream& s, MappedCache& cache);

// Decodes `piece`, a block as far as its bits say, counting what it makes
// in `line` ahead of the reader: within what `count` still allows beside
// the other pieces' bytes, or, for the `head` the reader takes next, on
// its own. It stops soon once `line` stops or lets the piece go.
void decode(Piece& piece, bool head, exec::Pipeline& line, const UnpackCount* count, MappedCache& tables);

}  // namespace vorlane::unpack::bzip2
