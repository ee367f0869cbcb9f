/*
 * Decodes an lzma stream with a range decoder of its own and hands the bytes on in blocks of up to
 * 64 KiB. The first read runs start, which takes the header and the coder's first bytes; decode
 * then builds symbols out of single bits until the block is nearly full. The coder's range and
 * code, the state, the last four distances and the window carry over from one read to the next.
 * Decoded bytes go through put, both into the window that later matches copy from and into the
 * block.
 */
#include "unpack/codecs/lzma_wide_source.h"

#include <algorithm>
#include <new>

#include "unpack/core/bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint16_t kHalf = 1024;  // a bit as likely 0 as 1, of 2048
constexpr std::uint32_t kTop = 1U << 24;
// The longest length code is 16 + 255 = 271, and a match is two bytes longer than its code.
constexpr std::size_t kLongestMatch = 273;
constexpr std::uint32_t kEndMarker = 0xFFFFFFFF;
// The probabilities beside the literals', the output block and the rest.
constexpr std::uint64_t kBaseUse = 256 << 10;

}  // namespace

LzmaWideSource::Lengths::Lengths() {
    std::fill(&low[0][0], &low[0][0] + 16 * 8, kHalf);
    std::fill(&mid[0][0], &mid[0][0] + 16 * 8, kHalf);
    std::fill(high, high + 256, kHalf);
}

LzmaWideSource::LzmaWideSource(Source& upstream, MemoryChain& chain)
    : in_(upstream), memory_(chain), out_(64 << 10) {
    for (Prob* table : {isMatch_, isRep0Long_}) std::fill(table, table + (12 << 4), kHalf);
    for (Prob* table : {isRep_, isRepG0_, isRepG1_, isRepG2_}) std::fill(table, table + 12, kHalf);
    std::fill(&slots_[0][0], &slots_[0][0] + 4 * 64, kHalf);
    // Slots 4 to 13 share this table. The highest index is slot 13's: 96 - 13 + 31 = 114.
    std::fill(special_, special_ + 115, kHalf);
    std::fill(align_, align_ + 16, kHalf);
}

// Past the end of the input this gives zeros and sets short_, so decoding runs on with made-up
// bits; decode must look at short_ before it uses a symbol.
unsigned char LzmaWideSource::next() {
    const int byte = in_.next();
    if (byte < 0) {
        short_ = true;
        return 0;
    }
    return static_cast<unsigned char>(byte);
}

// Keeps range_ at 2^24 or more, so that the bounds in bit stay fine enough. It must follow each
// step that narrows the range.
void LzmaWideSource::normalize() {
    if (range_ < kTop) {
        range_ <<= 8;
        code_ = (code_ << 8) | next();
    }
}

// Splits the range in proportion to p, the chance of a 0 out of 2048, then moves p a 32nd of the
// way towards the bit seen: from 1024, a 0 gives 1056 and a 1 gives 992. The shifts keep p within
// 31 to 2017, so neither side of the split is ever empty.
unsigned LzmaWideSource::bit(Prob& p) {
    const std::uint32_t bound = (range_ >> 11) * p;
    unsigned b;
    if (code_ < bound) {
        range_ = bound;
        p = static_cast<Prob>(p + ((2048 - p) >> 5));
        b = 0;
    } else {
        range_ -= bound;
        code_ -= bound;
        p = static_cast<Prob>(p - (p >> 5));
        b = 1;
    }
    normalize();
    return b;
}

unsigned LzmaWideSource::direct(unsigned count) {
    std::uint32_t value = 0;
    for (; count > 0; --count) {
        range_ >>= 1;
        code_ -= range_;
        // All ones when the subtraction went below zero: the range is then added back and the bit
        // is 0. Otherwise t is 0 and the bit is 1.
        const std::uint32_t t = 0U - (code_ >> 31);
        code_ += range_ & t;
        normalize();
        value = (value << 1) + (t + 1);
    }
    return value;
}

// m starts at 1 so that each prefix of bits has its own probability; the leading 1 is taken off at
// the end. Bits 1, 0, 1 take m through 3, 6 and 13, and 13 - 8 = 5.
unsigned LzmaWideSource::tree(Prob* probs, unsigned bits) {
    unsigned m = 1;
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) + bit(probs[m]);
    return m - (1U << bits);
}

// The same walk with the lowest bit first: bits 1, 1, 0 give 3.
unsigned LzmaWideSource::reverseTree(Prob* probs, unsigned bits) {
    unsigned m = 1, symbol = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = bit(probs[m]);
        m = (m << 1) + b;
        symbol |= b << i;
    }
    return symbol;
}

unsigned LzmaWideSource::length(Lengths& l, unsigned posState) {
    if (bit(l.choice) == 0) return tree(l.low[posState], 3);
    if (bit(l.choice2) == 0) return 8 + tree(l.mid[posState], 3);
    return 16 + tree(l.high, 8);
}

// Gives the distance less one. The slot holds the top two bits and the size: slot 10 starts at 32
// and adds 4 modelled bits, for 32 to 47; slot 14 starts at 128 and adds 2 direct bits and 4
// modelled ones, for 128 to 191.
std::uint32_t LzmaWideSource::distance(unsigned len) {
    const unsigned slot = tree(slots_[std::min(len, 3U)], 6);
    if (slot < 4) return slot;
    const unsigned directBits = (slot >> 1) - 1;
    std::uint32_t d = (2U | (slot & 1)) << directBits;
    if (slot < 14) return d + reverseTree(special_ + d - slot, directBits);
    d += direct(directBits - 4) << 4;
    return d + reverseTree(align_, 4);
}

// The byte `distance` back, 1 the last written; 0 for none, which a
// checked stream never asks for.
unsigned char LzmaWideSource::back(std::uint32_t distance) const {
    const std::size_t held = windowFull_ ? windowCap_ : windowAt_;
    if (distance == 0 || distance > held) return 0;
    return window_[windowAt_ >= distance ? windowAt_ - distance : windowAt_ + windowCap_ - distance];
}

// The window doubles from 64 KiB and wraps only at its full capacity, since back counts on
// windowCap_ when it wraps. False means the budget refused. Room in out is the caller's to ensure.
bool LzmaWideSource::put(unsigned char b, unsigned char* out, std::size_t& made) {
    if (windowAt_ == window_.size()) {
        if (window_.size() < windowCap_) {
            const std::size_t grown = std::min(windowCap_, std::max<std::size_t>(window_.size() * 2, 64 << 10));
            if (!memory_.growTo(kBaseUse + literals_.size() * sizeof(Prob) + grown)) return false;
            window_.resize(grown);
        } else {
            windowAt_ = 0;
            windowFull_ = true;
        }
    }
    window_[windowAt_++] = b;
    ++written_;
    if (known_) --left_;
    out[made++] = b;
    return true;
}

bool LzmaWideSource::start() {
    unsigned char header[13];
    for (unsigned char& b : header) b = next();
    const unsigned char first = next();
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    // A properties byte is (pb * 5 + lp) * 9 + lc, so 225 and above cannot occur. Decoding needs
    // code_ below range_, hence the refusal when they are equal.
    if (short_ || header[0] >= 9 * 5 * 5 || first != 0 || code_ == range_) {
        fail(short_ ? shortBy() : ScanFailure::DamagedArchive);
        return false;
    }
    lc_ = header[0] % 9;
    lp_ = header[0] / 9 % 5;
    pb_ = header[0] / 45;
    dictionarySize_ = std::max<std::uint32_t>(4096, le32(header + 1));
    const std::uint64_t size = le64(header + 5);
    // A size of all ones means unknown: left_ is then not counted down, and the end marker ends
    // the stream.
    known_ = size != UINT64_MAX;
    left_ = size;
    // No more of a dictionary than the stream can fill.
    windowCap_ = known_ ? static_cast<std::size_t>(std::min<std::uint64_t>(dictionarySize_, std::max<std::uint64_t>(size, 1)))
                        : dictionarySize_;
    // Each context has 0x300 probabilities: 0x100 for plain literals and 0x200 for those guided by
    // a matched byte. With lc 8 and lp 4 that makes 3145728.
    const std::size_t literals = std::size_t{0x300} << (lc_ + lp_);
    if (!memory_.growTo(kBaseUse + literals * sizeof(Prob))) {
        fail(ScanFailure::OutOfMemory);
        return false;
    }
    literals_.assign(literals, kHalf);
    started_ = true;
    return true;
}

ScanFailure LzmaWideSource::decode(unsigned char* out, std::size_t room, std::size_t& made) {
    const unsigned pbMask = (1U << pb_) - 1, lpMask = (1U << lp_) - 1;
    // Room for a longest match is kept free, so no match is ever split between two blocks.
    while (room - made >= kLongestMatch) {
        // A stream of a known size ends there, or with an end marker.
        if (decodedEnough() && code_ == 0) {
            ended_ = true;
            return ScanFailure::None;
        }
        const unsigned posState = static_cast<unsigned>(written_) & pbMask;
        if (bit(isMatch_[(state_ << 4) + posState]) == 0) {
            const unsigned previous = back(1);
            // The context is the position's low lp bits and the previous byte's top lc bits. At
            // the very start back gives 0 for the previous byte.
            Prob* probs = &literals_[0x300 * (((static_cast<unsigned>(written_) & lpMask) << lc_) + (previous >> (8 - lc_)))];
            unsigned symbol = 1;
            if (state_ >= 7) {
                // After a match: the byte the match would have given guides
                // the literal's bits until one differs.
                unsigned matched = back(rep_[0] + 1);
                do {
                    const unsigned matchBit = (matched >> 7) & 1;
                    matched <<= 1;
                    const unsigned b = bit(probs[((1 + matchBit) << 8) + symbol]);
                    symbol = (symbol << 1) | b;
                    if (matchBit != b) break;
                } while (symbol < 0x100);
            }
            while (symbol < 0x100) symbol = (symbol << 1) | bit(probs[symbol]);
            if (short_) return shortBy();
            if (decodedEnough()) return ScanFailure::DamagedArchive;
            if (!put(static_cast<unsigned char>(symbol - 0x100), out, made)) return ScanFailure::OutOfMemory;
            state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
            continue;
        }
        unsigned len;
        if (bit(isRep_[state_]) != 0) {
            if (decodedEnough() || written_ == 0) return ScanFailure::DamagedArchive;
            if (bit(isRepG0_[state_]) == 0) {
                if (bit(isRep0Long_[(state_ << 4) + posState]) == 0) {
                    if (short_) return shortBy();
                    // A single byte from the latest distance; the four distances stay as they are.
                    state_ = state_ < 7 ? 9 : 11;
                    if (!put(back(rep_[0] + 1), out, made)) return ScanFailure::OutOfMemory;
                    continue;
                }
            } else {
                std::uint32_t d;
                if (bit(isRepG1_[state_]) == 0) {
                    d = rep_[1];
                } else {
                    if (bit(isRepG2_[state_]) == 0) {
                        d = rep_[2];
                    } else {
                        d = rep_[3];
                        rep_[3] = rep_[2];
                    }
                    rep_[2] = rep_[1];
                }
                rep_[1] = rep_[0];
                // The chosen distance moves to the front and those before it shift back: picking
                // the third of a, b, c, d leaves c, a, b, d.
                rep_[0] = d;
            }
            len = length(repLengths_, posState);
            state_ = state_ < 7 ? 8 : 11;
        } else {
            rep_[3] = rep_[2];
            rep_[2] = rep_[1];
            rep_[1] = rep_[0];
            len = length(lengths_, posState);
            state_ = state_ < 7 ? 7 : 10;
            rep_[0] = distance(len);
            if (short_) return shortBy();
            // Tested before the distance checks below, which would refuse the marker as too far
            // back.
            if (rep_[0] == kEndMarker) {
                if (code_ != 0 || (known_ && left_ != 0)) return ScanFailure::DamagedArchive;
                ended_ = true;
                return ScanFailure::None;
            }
            const std::size_t held = windowFull_ ? windowCap_ : windowAt_;
            // A distance that passes stays valid when it is repeated later, because the bytes held
            // never become fewer.
            if (decodedEnough() || rep_[0] >= dictionarySize_ || rep_[0] >= held) return ScanFailure::DamagedArchive;
        }
        if (short_) return shortBy();
        std::size_t count = len + 2;
        bool over = false;
        if (known_ && left_ < count) {
            // With 5 bytes left and a match of 10, 5 are written and then the stream counts as
            // damaged.
            count = static_cast<std::size_t>(left_);
            over = true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // One byte at a time, since a match may overlap its own output: distance 1 repeats the
            // last byte.
            if (!put(back(rep_[0] + 1), out, made)) return ScanFailure::OutOfMemory;
        }
        if (over) return ScanFailure::DamagedArchive;
    }
    return ScanFailure::None;
}

ssize_t LzmaWideSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (after_ != ScanFailure::None) return fail(after_);
    if (ended_) return 0;
    try {
        if (!started_ && !start()) return -1;
        std::size_t made = 0;
        const ScanFailure why = decode(out_.data(), out_.size(), made);
        if (why != ScanFailure::None) {
            // What was decoded before the failure is handed over first.
            if (made == 0) return fail(why);
            // Kept for the next read, which reports it once the caller has had these bytes.
            after_ = why;
        }
        // Without a failure, an empty block comes only from a stream that has ended.
        if (made == 0) return 0;
        *block = out_.data();
        return static_cast<ssize_t>(made);
    } catch (const std::bad_alloc&) {
        // Growing the window or the literal table can throw even after the budget has agreed.
        return fail(ScanFailure::OutOfMemory);
    }
}

}  // namespace vorlane::unpack
