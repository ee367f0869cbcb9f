/*
 * Searches bytes for the two 48-bit magics at any bit offset, packs runs of bits into bytes and
 * classifies what follows a stream. The fast search drops most positions with a two-byte table and
 * confirms the rest on an 8-byte window. MarkFinder runs it over the seam between two pieces and
 * then over the new piece, so pieces must come in stream order. BitWriter's two ways of writing
 * share the fill of the last byte and can be mixed freely.
 */
#include "unpack/codecs/bzip2_bits.h"

#include <algorithm>

#include <array>
#include <bit>
#include <cstring>

namespace vorlane::unpack::bzip2 {
namespace {

constexpr std::uint64_t kMask48 = (std::uint64_t{1} << kMagicBits) - 1;
constexpr std::uint64_t kMagics[2] = {kBlockMagic, kEndMagic};

// For each value of the second and third bytes of an 8-byte window, the
// magics and shifts it fits: bit 2 * shift + kind. A window is looked at
// closely only when both bytes fit one; 1 in 4,000 or so does.
struct Filter {
    std::array<std::uint16_t, 256> second{}, third{};
    constexpr Filter() {
        for (unsigned kind = 0; kind < 2; ++kind) {
            for (unsigned shift = 0; shift < 8; ++shift) {
                // At any shift from 0 to 7 the magic covers the second and third bytes whole,
                // while the first may also hold bits before it; hence the filter uses those two.
                // The block magic at shift 0 sets bit 0 for 0x41 in `second` and 0x59 in `third`.
                const std::uint64_t placed = kMagics[kind] << (16 - shift);
                const auto bit = static_cast<std::uint16_t>(1u << (2 * shift + kind));
                second[placed >> 48 & 0xFF] |= bit;
                third[placed >> 40 & 0xFF] |= bit;
            }
        }
    }
};
constexpr Filter kFilter;

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // The shifts in findMarks count from the first byte as the highest, so little-endian loads are
    // swapped.
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The magics starting at the 8 bits of byte `i`, for a window too near the
// end of `data` to read 8 bytes.
void marksNearEnd(const unsigned char* data, std::size_t size, std::size_t i, std::uint64_t firstByte,
                  std::vector<Mark>& out) {
    const std::uint64_t bits = std::uint64_t{8} * size;
    for (unsigned shift = 0; shift < 8; ++shift) {
        const std::uint64_t at = std::uint64_t{8} * i + shift;
        // Later shifts end further on, so none can fit either: with 6 bytes left only shift 0
        // does, with 7 all eight do.
        if (at + kMagicBits > bits) return;
        const std::uint64_t v = bitsAt(data, at, kMagicBits);
        for (unsigned kind = 0; kind < 2; ++kind) {
            if (v == kMagics[kind]) out.push_back({8 * firstByte + at, kind == 1});
        }
    }
}

}  // namespace

std::uint64_t bitsAt(const unsigned char* data, std::uint64_t from, unsigned count) {
    std::uint64_t v = 0;
    std::uint64_t byte = from / 8;
    unsigned skip = static_cast<unsigned>(from % 8);
    unsigned have = 0;
    // Up to 7 skipped bits are loaded as well, so 57 is the largest count that fits in 64 bits. No
    // byte past the last wanted bit is read.
    while (have < count + skip) {
        v = v << 8 | data[byte++];
        have += 8;
    }
    return v >> (have - count - skip) & ((std::uint64_t{1} << count) - 1);
}

void findMarks(const unsigned char* data, std::size_t size, std::uint64_t firstByte, std::vector<Mark>& out) {
    std::size_t i = 0;
    for (; i + 8 <= size; ++i) {
        // A bit survives only if both bytes fit the same magic at the same shift.
        unsigned fits = kFilter.second[data[i + 1]] & kFilter.third[data[i + 2]];
        if (fits == 0) continue;
        const std::uint64_t w = load64(data + i);
        do {
            // Lowest bit first means smallest shift first, which keeps the marks in order. Bit 5
            // stands for shift 2 and kind 1, the end magic.
            const unsigned k = static_cast<unsigned>(std::countr_zero(fits));
            fits &= fits - 1;
            const unsigned shift = k / 2, kind = k % 2;
            if ((w >> (16 - shift) & kMask48) == kMagics[kind]) {
                out.push_back({8 * (firstByte + i) + shift, kind == 1});
            }
        } while (fits != 0);
    }
    for (; i + 6 <= size; ++i) marksNearEnd(data, size, i, firstByte, out);
}

void findMarksSimple(const unsigned char* data, std::size_t size, std::uint64_t firstByte, std::vector<Mark>& out) {
    std::uint64_t window = 0;
    for (std::uint64_t bit = 0; bit < std::uint64_t{8} * size; ++bit) {
        window = (window << 1 | (data[bit / 8] >> (7 - bit % 8) & 1)) & kMask48;
        // The first 47 bits do not yet fill the window.
        if (bit + 1 < kMagicBits) continue;
        const std::uint64_t start = bit + 1 - kMagicBits;
        if (window == kBlockMagic) out.push_back({8 * firstByte + start, false});
        if (window == kEndMagic) out.push_back({8 * firstByte + start, true});
    }
}

void MarkFinder::feed(const unsigned char* data, std::size_t size, std::vector<Mark>& out) {
    if (size == 0) return;
    // Magics that start in the bytes kept from before and end in these.
    if (tailSize_ > 0) {
        unsigned char seam[2 * kKeep];
        const std::size_t head = std::min(size, kKeep);
        std::memcpy(seam, tail_, tailSize_);
        std::memcpy(seam + tailSize_, data, head);
        std::vector<Mark> found;
        findMarks(seam, tailSize_ + head, fed_ - tailSize_, found);
        for (const Mark& m : found) {
            // Only magics across the boundary count: those wholly in the tail were reported by an
            // earlier call, and those wholly in the new bytes are found below. With 100 bytes fed,
            // one at bit 790 is kept, while one at 752 ends at 800 and is dropped.
            if (m.bit < 8 * fed_ && m.bit + kMagicBits > 8 * fed_) out.push_back(m);
        }
    }
    findMarks(data, size, fed_, out);
    // Keep the last bytes seen, which may start a magic.
    if (size >= kKeep) {
        std::memcpy(tail_, data + size - kKeep, kKeep);
        tailSize_ = kKeep;
    } else {
        // A short piece pushes out only the oldest bytes: with 7 kept and 3 new, the last 4 stay.
        const std::size_t keepOld = std::min(tailSize_, kKeep - size);
        std::memmove(tail_, tail_ + tailSize_ - keepOld, keepOld);
        std::memcpy(tail_ + keepOld, data, size);
        tailSize_ = keepOld + size;
    }
    fed_ += size;
}

void BitWriter::put(std::uint64_t value, unsigned count) {
    while (count > 0) {
        if (used_ == 0) bytes_.push_back(0);
        const unsigned room = 8 - used_;
        const unsigned n = std::min(room, count);
        // Takes the highest bits not yet written. With 6 bits used, the five bits 10110 go as 10
        // into the last byte and 110 into the top of a new one.
        const auto bits = static_cast<unsigned>(value >> (count - n) & ((1u << n) - 1));
        bytes_.back() = static_cast<unsigned char>(bytes_.back() | bits << (room - n));
        used_ = (used_ + n) % 8;
        count -= n;
    }
}

void BitWriter::append(const unsigned char* source, std::uint64_t from, std::uint64_t count) {
    const unsigned char* s = source + from / 8;
    const unsigned shift = static_cast<unsigned>(from % 8);
    const std::uint64_t whole = count / 8;
    const std::size_t at = bytes_.size();
    // Resized before `d` is taken, since growing may move the storage.
    bytes_.resize(at + whole);
    unsigned char* d = bytes_.data() + at;
    // Whole bytes of the source, each starting at bit `shift` of a byte.
    if (used_ == 0) {
        if (shift == 0) {
            std::memcpy(d, s, whole);
        } else {
            for (std::uint64_t j = 0; j < whole; ++j) {
                d[j] = static_cast<unsigned char>(s[j] << shift | s[j + 1] >> (8 - shift));
            }
        }
    } else {
        // The last byte written is part full: each byte goes half in it.
        unsigned char* last = d - 1;
        // With 3 bits used, the top 5 bits of each byte complete one output byte and its low 3
        // start the next. Whole bytes leave `used_` as it was, so the put below carries on at the
        // right bit.
        for (std::uint64_t j = 0; j < whole; ++j) {
            const auto v = static_cast<unsigned char>(shift == 0 ? s[j] : (s[j] << shift | s[j + 1] >> (8 - shift)));
            last[j] = static_cast<unsigned char>(last[j] | v >> used_);
            last[j + 1] = static_cast<unsigned char>(v << (8 - used_));
        }
    }
    const unsigned rest = static_cast<unsigned>(count % 8);
    if (rest > 0) put(bitsAt(source, from + 8 * whole, rest), rest);
}

// The unused low bits are already zero, so forgetting the fill is enough: the next write starts a
// new byte.
void BitWriter::padToByte() { used_ = 0; }

AfterStream afterStream(const unsigned char* next, std::size_t size) {
    static const unsigned char kHeader[] = {'B', 'Z', 'h'};
    const std::size_t n = std::min<std::size_t>(size, 4);
    for (std::size_t i = 0; i < n; ++i) {
        // Any byte present that does not fit a header settles it, so "BZ" alone is Cut but "BX" is
        // End.
        if (i < 3 ? next[i] != kHeader[i] : next[i] < '1' || next[i] > '9') return AfterStream::End;
    }
    if (n == 0) return AfterStream::End;
    return n == 4 ? AfterStream::Stream : AfterStream::Cut;
}

}  // namespace vorlane::unpack::bzip2
