#include "unpack/codecs/arj_source.h"

#include <algorithm>
#include <cstring>

namespace vorlane::unpack {
namespace {

// Methods 1 to 3: symbols 0 to 255 are literals, the rest match lengths
// of 3 to 256; distances come in 17 classes. The code for the literal
// code's lengths has 19 symbols.
constexpr unsigned kLiterals = 510;
constexpr unsigned kDistanceClasses = 17;
constexpr unsigned kLengthCodes = 19;
constexpr std::uint32_t kWindow = 26624;
constexpr std::uint32_t kFastWindow = 32768;  // method 4's

constexpr std::uint32_t kRing = 1 << 16;
constexpr std::uint16_t kLong = 0xffff;  // a table entry whose code is longer than the table
// Zero bytes read past the packed data: a code near the end may look
// ahead that far; one that needs more is damaged.
constexpr unsigned kPaddingMost = 4;

}  // namespace

struct ArjSource::Code {
    bool single = false;  // one symbol, sent in no bits
    unsigned symbol = 0;
    unsigned tableBits = 8;
    unsigned char lengths[kLiterals] = {};
    std::uint16_t counts[17] = {};
    std::uint16_t sorted[kLiterals] = {};  // symbols by length, then by value
    std::uint16_t table[1 << 12] = {};

    // Canonical codes from `lengths`, as arj assigns them: they must fill
    // the code space exactly.
    bool build(unsigned count, unsigned bits) {
        single = false;
        tableBits = bits;
        std::fill(std::begin(counts), std::end(counts), std::uint16_t{0});
        for (unsigned i = 0; i < count; ++i) ++counts[lengths[i]];
        std::uint32_t space = 0;
        for (unsigned len = 1; len <= 16; ++len) space += std::uint32_t{counts[len]} << (16 - len);
        if (space != std::uint32_t{1} << 16) return false;
        std::uint16_t next[18] = {};
        for (unsigned len = 1; len <= 16; ++len) next[len + 1] = static_cast<std::uint16_t>(next[len] + counts[len]);
        for (unsigned i = 0; i < count; ++i) {
            if (lengths[i] != 0) sorted[next[lengths[i]]++] = static_cast<std::uint16_t>(i);
        }
        std::uint32_t code = 0;
        unsigned at = 0;
        for (unsigned len = 1; len <= 16; ++len) {
            for (unsigned k = 0; k < counts[len]; ++k, ++code) {
                const std::uint16_t s = sorted[at++];
                if (len <= tableBits) {
                    const std::uint32_t first = code << (tableBits - len);
                    std::fill(table + first, table + first + (std::uint32_t{1} << (tableBits - len)), s);
                } else {
                    table[code >> (len - tableBits)] = kLong;
                }
            }
            code <<= 1;
        }
        return true;
    }
};

ArjSource::ArjSource(Source& packed, unsigned method, std::uint64_t size)
    : packed_(packed),
      method_(method),
      size_(size),
      literal_(std::make_unique<Code>()),
      small_(std::make_unique<Code>()),
      window_(new unsigned char[kRing]),
      out_(64 << 10) {}

ArjSource::~ArjSource() = default;

bool ArjSource::fill(unsigned n) {
    while (buffered_ < n) {
        unsigned char b = 0;
        const int next = packed_.next();
        if (next >= 0) {
            b = static_cast<unsigned char>(next);
        } else if (packed_.failed()) {
            pending_ = packed_.failure();
            return false;
        } else if (++padding_ > kPaddingMost) {
            return false;
        }
        buffer_ = buffer_ << 8 | b;
        buffered_ += 8;
    }
    return true;
}

bool ArjSource::bits(unsigned n, unsigned& value) {
    if (n == 0) {
        value = 0;
        return true;
    }
    if (!fill(n)) return false;
    value = static_cast<unsigned>(buffer_ >> (buffered_ - n)) & ((1u << n) - 1);
    buffered_ -= n;
    return true;
}

bool ArjSource::peek16(unsigned& value) {
    if (!fill(16)) return false;
    value = static_cast<unsigned>(buffer_ >> (buffered_ - 16)) & 0xffff;
    return true;
}

bool ArjSource::decode(const Code& code, unsigned& symbol) {
    if (code.single) {
        symbol = code.symbol;
        return true;
    }
    unsigned v = 0;
    if (!peek16(v)) return false;
    const std::uint16_t e = code.table[v >> (16 - code.tableBits)];
    if (e != kLong) {
        symbol = e;
        buffered_ -= code.lengths[e];
        return true;
    }
    // Longer than the table: one bit at a time, within the 16 at hand.
    std::uint32_t c = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        c |= (v >> (16 - len)) & 1;
        const std::uint32_t count = code.counts[len];
        if (c < first + count) {
            symbol = code.sorted[index + (c - first)];
            buffered_ -= len;
            return true;
        }
        index += count;
        first = (first + count) << 1;
        c <<= 1;
    }
    return false;
}

// The lengths of a small code: 3 bits each, 7 and up as 7 followed by a
// run of ones; after the `zerosAfter`th, a count of zero lengths in 2 bits.
bool ArjSource::readLengths(Code& code, unsigned count, unsigned countBits, int zerosAfter) {
    unsigned n = 0;
    if (!bits(countBits, n)) return false;
    if (n == 0) {
        unsigned s = 0;
        if (!bits(countBits, s) || s >= count) return false;
        code.single = true;
        code.symbol = s;
        return true;
    }
    unsigned char lengths[kLengthCodes] = {};
    n = std::min(n, kLengthCodes);
    for (unsigned i = 0; i < n;) {
        unsigned v = 0;
        if (!peek16(v)) return false;
        unsigned len = v >> 13;
        if (len == 7) {
            for (unsigned mask = 1u << 12; (v & mask) != 0; mask >>= 1) ++len;
        }
        if (len > 16) return false;
        buffered_ -= len < 7 ? 3 : len - 3;
        lengths[i++] = static_cast<unsigned char>(len);
        if (static_cast<int>(i) == zerosAfter) {
            unsigned zeros = 0;
            if (!bits(2, zeros)) return false;
            while (zeros-- > 0 && i < kLengthCodes) lengths[i++] = 0;
        }
    }
    std::memcpy(code.lengths, lengths, count);
    return code.build(count, 8);
}

// The literal code's lengths, sent in the small code: 0 to 2 are runs of
// zero lengths, the others a length plus 2.
bool ArjSource::readLiteralLengths() {
    Code& code = *literal_;
    unsigned n = 0;
    if (!bits(9, n)) return false;
    if (n == 0) {
        unsigned s = 0;
        if (!bits(9, s) || s >= kLiterals) return false;
        code.single = true;
        code.symbol = s;
        return true;
    }
    if (n > kLiterals) return false;
    std::fill(std::begin(code.lengths), std::end(code.lengths), static_cast<unsigned char>(0));
    for (unsigned i = 0; i < n;) {
        unsigned c = 0;
        if (!decode(*small_, c)) return false;
        if (c > 2) {
            code.lengths[i++] = static_cast<unsigned char>(c - 2);
            continue;
        }
        unsigned run = 1;
        if (c == 1 || c == 2) {
            if (!bits(c == 1 ? 4 : 9, run)) return false;
            run += c == 1 ? 3 : 20;
        }
        if (run > kLiterals - i) return false;
        i += run;
    }
    return code.build(kLiterals, 12);
}

bool ArjSource::blockStart() {
    unsigned n = 0;
    if (!bits(16, n)) return false;
    blockLeft_ = n == 0 ? 1u << 16 : n;
    return readLengths(*small_, kLengthCodes, 5, 3) && readLiteralLengths() && readLengths(*small_, kDistanceClasses, 5, -1);
}

bool ArjSource::step() {
    unsigned length = 0, back = 0;
    if (method_ == 4) {
        // A length as a run of ones (of up to 7) and as many bits; 0 is a literal.
        unsigned plus = 0, width = 0, bit = 0, extra = 0;
        for (unsigned weight = 1; width < 7; ++width, weight <<= 1) {
            if (!bits(1, bit)) return false;
            if (bit == 0) break;
            plus += weight;
        }
        if (!bits(width, extra)) return false;
        if (plus + extra == 0) {
            unsigned literal = 0;
            if (!bits(8, literal)) return false;
            window_[produced_ & (kRing - 1)] = static_cast<unsigned char>(literal);
            out_.data()[made_++] = static_cast<unsigned char>(literal);
            ++produced_;
            return true;
        }
        length = plus + extra + 2;
        // The distance likewise, from 9 bits up to 13.
        plus = 0;
        width = 9;
        for (unsigned weight = 1u << 9; width < 13; ++width, weight <<= 1) {
            if (!bits(1, bit)) return false;
            if (bit == 0) break;
            plus += weight;
        }
        if (!bits(width, extra)) return false;
        back = plus + extra + 1;
        if (back > kFastWindow) return false;
    } else {
        if (blockLeft_ == 0 && !blockStart()) return false;
        --blockLeft_;
        unsigned c = 0;
        if (!decode(*literal_, c)) return false;
        if (c < 256) {
            window_[produced_ & (kRing - 1)] = static_cast<unsigned char>(c);
            out_.data()[made_++] = static_cast<unsigned char>(c);
            ++produced_;
            return true;
        }
        length = c - 253;
        unsigned p = 0;
        if (!decode(*small_, p)) return false;
        if (p > 1) {
            unsigned extra = 0;
            if (!bits(p - 1, extra)) return false;
            p = (1u << (p - 1)) + extra;
        }
        back = p + 1;
        if (back > kWindow) return false;
    }
    // Nothing before the member's first byte can be matched.
    if (back > produced_) return false;
    matchLeft_ = length;
    matchBack_ = back;
    return true;
}

ssize_t ArjSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (pending_ != ScanFailure::None) return fail(pending_);
    made_ = 0;
    unsigned char* out = out_.data();
    while (made_ < out_.size() && produced_ < size_) {
        if (matchLeft_ > 0) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({matchLeft_, out_.size() - made_, size_ - produced_}));
            for (std::size_t k = 0; k < n; ++k, ++produced_) {
                const unsigned char b = window_[(produced_ - matchBack_) & (kRing - 1)];
                window_[produced_ & (kRing - 1)] = b;
                out[made_++] = b;
            }
            matchLeft_ -= static_cast<unsigned>(n);
            continue;
        }
        if (!step()) {
            if (pending_ == ScanFailure::None) pending_ = ScanFailure::DamagedArchive;
            break;
        }
    }
    // What was decoded before the damage is handed over first.
    if (made_ == 0 && pending_ != ScanFailure::None) return fail(pending_);
    *block = out;
    return static_cast<ssize_t>(made_);
}

}  // namespace vorlane::unpack
