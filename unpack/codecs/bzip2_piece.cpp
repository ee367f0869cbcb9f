#include "unpack/codecs/bzip2_piece.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace vorlane::unpack::bzip2 {
namespace {

// What a piece decodes at a time past kMostOut, only to learn whether its
// block is whole.
constexpr std::size_t kStep = 256 << 10;

// libbz2's tables come from the source's cache: each block starts a
// decoder, and takes those the last one left.
void* bzAllocate(void* cache, int count, int size) {
    return static_cast<MappedCache*>(cache)->allocate(static_cast<std::size_t>(count), static_cast<std::size_t>(size));
}
void bzRelease(void* cache, void* p) { static_cast<MappedCache*>(cache)->release(p); }

}  // namespace

std::uint64_t longestBlockBits(unsigned level) { return (std::uint64_t{level} * 100000 + 1) * 20 + 600000; }

std::uint64_t decoderBytes(unsigned level) { return std::uint64_t{level} * 400000 + (64 << 10); }

bool openDecoder(bz_stream& s, MappedCache& cache) {
    s = bz_stream{};
    s.bzalloc = bzAllocate;
    s.bzfree = bzRelease;
    s.opaque = &cache;
    return BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK;
}

void decode(Piece& piece, bool head, exec::Pipeline& line, const UnpackCount* count, MappedCache& tables) {
    line.forget(piece);
    piece.result = Result::Failed;
    piece.outSize = 0;
    piece.failedWithin = false;
    std::uint64_t crc;
    // A magic, the block's CRC, and at least a bit of what follows.
    if (piece.end - piece.begin <= kMagicBits + kCrcBits || !bitsIn(piece.chunks, piece.begin + kMagicBits, kCrcBits, crc)) {
        piece.chunks.clear();
        return;
    }
    piece.crc = static_cast<std::uint32_t>(crc);
    std::vector<unsigned char> in;
    bz_stream s;
    try {
        in = wrap(piece.chunks, piece.begin, piece.end, piece.level, true, piece.crc);
    } catch (const std::bad_alloc&) {
        piece.result = Result::NoMemory;
    }
    piece.chunks.clear();
    if (piece.result == Result::NoMemory) return;
    if (!piece.out.allocate(kMostOut) || !openDecoder(s, tables)) {
        piece.out.reset();
        piece.result = Result::NoMemory;
        return;
    }
    s.next_in = reinterpret_cast<char*>(in.data());
    s.avail_in = static_cast<unsigned>(in.size());
    // Past kMostOut the bytes are decoded only to learn whether the block
    // is whole, and dropped.
    std::unique_ptr<unsigned char[]> spill;
    std::size_t made = 0;
    for (;;) {
        const bool over = spill != nullptr;
        if (line.stopping(piece)) break;  // nobody reads it
        // One byte more than the limit lets the reader take shows that the
        // block would take it past: decoding stops there.
        const std::uint64_t mine = line.aheadOf(piece), all = line.ahead();
        const std::uint64_t allowed = count != nullptr ? count->left() : UINT64_MAX, others = head ? 0 : all - std::min(all, mine);
        const std::uint64_t room = allowed - std::min(allowed, others);
        if (mine > room) {
            piece.result = head ? Result::TooLarge : Result::Deferred;
            break;
        }
        const std::uint64_t buffer = over ? kStep : kMostOut - made;
        const std::uint64_t step = std::min(room - mine, buffer - 1) + 1;
        s.next_out = reinterpret_cast<char*>(over ? spill.get() : piece.out.data() + made);
        s.avail_out = static_cast<unsigned>(step);
        const int r = BZ2_bzDecompress(&s);
        const std::uint64_t gave = step - s.avail_out;
        line.gave(piece, gave);
        if (!over) made += static_cast<std::size_t>(gave);
        if (r == BZ_STREAM_END) {
            // Whole only when it ends where the piece ends: a block that
            // ended early, at a stream end within it, is not this piece.
            if (s.avail_in == 0) piece.result = over ? Result::TooLarge : Result::Ok;
            break;
        }
        if (r == BZ_MEM_ERROR) piece.result = Result::NoMemory;
        if (r != BZ_OK) break;
        if (s.avail_out == 0) {
            if (!over && made == kMostOut) {
                spill.reset(new (std::nothrow) unsigned char[kStep]);
                if (spill == nullptr) {
                    piece.result = Result::NoMemory;
                    break;
                }
            }
            continue;
        }
        if (s.avail_in == 0) break;  // it wants bits the piece does not have
    }
    // libbz2 takes a byte only when it needs its bits: one that failed
    // before the first byte that holds bits of the end put after the
    // piece failed on the input's own bits.
    const std::uint64_t ownBytes = (32 + piece.end - piece.begin) / 8;
    piece.failedWithin = piece.result == Result::Failed && s.total_in_hi32 == 0 && s.total_in_lo32 <= ownBytes;
    BZ2_bzDecompressEnd(&s);
    if (piece.result == Result::Ok) {
        piece.outSize = made;
    } else {
        piece.out.reset();
        line.forget(piece);
    }
}

}  // namespace vorlane::unpack::bzip2
