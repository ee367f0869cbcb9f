/*
 * Decodes Deflate64 into output blocks of up to 64 KiB, as a state machine that can stop after any
 * byte and go on in the next call. read() acts on the current state: startBlock() takes a block
 * header and prepares either a stored run or the Huffman tables, and the data states then send
 * bytes through put() until the block ends. Input bits come through bits(), which keeps the unused
 * ones between calls, so the order of the calls must follow the layout of the format. When a
 * helper gives false or -1, read() turns it into a failure, and later reads give -1 too.
 */
#include "unpack/codecs/deflate64_source.h"

namespace vorlane::unpack {
namespace {

constexpr unsigned kMaxBits = 15;
constexpr std::size_t kOutSize = 64 << 10;

// Lengths 257 to 285; Deflate64's 285 is 3 plus 16 more bits, not 258.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distances 0 to 31; 30 and 31 reach into the 64 KiB window.
constexpr std::uint32_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                             49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Symbol 31 with all 14 extra bits set gives 49153 + 16383 = 65536, exactly the size of the
// window.
constexpr std::uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                             7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// A block may send fewer than 19 of these lengths; those it leaves out, at the end of this order,
// stay 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Builds a canonical code from the code lengths of its symbols. Gives the
// codes left unused: 0 for a complete code, more for an incomplete one,
// below 0 for one with more codes than its lengths allow.
int build(Deflate64Source::Code& code, const std::uint8_t* lengths, std::size_t symbols) {
    code.count.fill(0);
    for (std::size_t s = 0; s < symbols; ++s) ++code.count[lengths[s]];
    if (code.count[0] == symbols) {
        // decode() finds a count of 0 at each length and gives -1, so it never indexes the empty
        // table.
        code.symbol.clear();
        return 0;  // no codes: complete, but any use of it is an error
    }
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        // Each code still free at one length makes two at the next. Lengths 1, 2, 2 give 2 - 1 =
        // 1, then 2 - 2 = 0: complete.
        left <<= 1;
        left -= code.count[len];
        if (left < 0) return left;
    }
    std::array<std::uint16_t, kMaxBits + 1> offsets{};
    // Where the symbols of each length start in code order. For symbols 0, 1, 2 of lengths 2, 1, 2
    // the starts are 0 for length 1 and 1 for length 2, and the table becomes 1, 0, 2.
    for (unsigned len = 1; len < kMaxBits; ++len) offsets[len + 1] = offsets[len] + code.count[len];
    code.symbol.assign(symbols, 0);
    for (std::size_t s = 0; s < symbols; ++s) {
        if (lengths[s] != 0) code.symbol[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    return left;
}

// Incomplete codes are allowed only as a single code of one bit.
bool usable(const Deflate64Source::Code& code, int left) {
    // One code of one bit leaves 1 free, which doubles over the 14 longer lengths to 16384, the
    // difference computed here. Any further code would make it smaller.
    return left == 0 || (left > 0 && code.count[1] == 1 && left == (1 << kMaxBits) - (1 << (kMaxBits - 1)));
}

}  // namespace

Deflate64Source::Deflate64Source(Source& upstream) : in_(upstream), window_(kWindow), out_(kOutSize) {}

bool Deflate64Source::bits(unsigned n, std::uint32_t& value) {
    // Bytes are fetched only while bits are short, so fewer than 8 are left over after a call that
    // fetched. With n of 0 nothing is read and the value is 0, which symbols without extra bits
    // rely on.
    while (bitCount_ < n) {
        const int byte = in_.next();
        if (byte < 0) {
            // Stays None when the input simply ended, so that read() can tell a cut stream from a
            // failed upstream.
            failure_ = in_.failure();
            return false;
        }
        bitBuffer_ |= static_cast<std::uint64_t>(byte) << bitCount_;
        bitCount_ += 8;
    }
    value = static_cast<std::uint32_t>(bitBuffer_ & ((std::uint64_t{1} << n) - 1));
    bitBuffer_ >>= n;
    bitCount_ -= n;
    return true;
}

int Deflate64Source::decode(const Code& code) {
    // Codes are packed most significant bit first: read a bit at a time.
    int first = 0, index = 0, value = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        std::uint32_t bit = 0;
        if (!bits(1, bit)) return -1;
        value |= static_cast<int>(bit);
        const int count = code.count[len];
        // first is the lowest code of this length and index the place of its symbol. With codes 0,
        // 10 and 11, the bits 1, 1 miss at length 1, which leaves first 2 and index 1; at length 2
        // the value is 3, and symbol[1 + (3 - 2)] is the third symbol.
        if (value - count < first) return code.symbol[static_cast<std::size_t>(index + (value - first))];
        index += count;
        first += count;
        first <<= 1;
        value <<= 1;
    }
    return -1;
}

bool Deflate64Source::readDynamicTables() {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) return false;
    const std::size_t literals = hlit + 257, distances = hdist + 1, codeLengths = hclen + 4;
    if (literals > 286) return false;
    std::uint8_t lengths[286 + 32] = {};
    for (std::size_t i = 0; i < codeLengths; ++i) {
        std::uint32_t len = 0;
        if (!bits(3, len)) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(len);
    }
    Code lengthCode;
    if (build(lengthCode, lengths, 19) != 0) return false;  // must be complete
    // The first 19 entries held the code length code until now; the same array next takes the
    // literal and distance lengths.
    std::fill(std::begin(lengths), std::end(lengths), 0);
    // Both sets of lengths are read as one run, since a repeat may begin in the literal lengths
    // and go on into the distances.
    for (std::size_t at = 0; at < literals + distances;) {
        const int symbol = decode(lengthCode);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[at++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t repeated = 0;
        std::uint32_t times = 0;
        if (symbol == 16) {
            if (at == 0) return false;  // nothing to repeat
            repeated = lengths[at - 1];
            if (!bits(2, times)) return false;
            times += 3;
        } else if (symbol == 17) {
            if (!bits(3, times)) return false;
            times += 3;
        } else {
            if (!bits(7, times)) return false;
            times += 11;
        }
        if (at + times > literals + distances) return false;
        while (times-- > 0) lengths[at++] = repeated;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    const int leftLengths = build(lengths_, lengths, literals);
    if (!usable(lengths_, leftLengths)) return false;
    // A block of literals alone may have no distance codes at all: that passes here, and a match
    // in it fails in decode().
    const int leftDistances = build(distances_, lengths + literals, distances);
    return usable(distances_, leftDistances);
}

bool Deflate64Source::startBlock() {
    std::uint32_t last = 0, type = 0;
    if (!bits(1, last) || !bits(2, type)) return false;
    lastBlock_ = last != 0;
    switch (type) {
        case 0: {
            // Stored: to a byte boundary, then the length and its complement.
            bitBuffer_ >>= bitCount_ % 8;
            // The shift above needs the old count, so this comes second. If the three header bits
            // began a byte, its other 5 bits are dropped here.
            bitCount_ -= bitCount_ % 8;
            std::uint32_t length = 0, complement = 0;
            if (!bits(16, length) || !bits(16, complement) || (length ^ 0xFFFF) != complement) return false;
            storedLeft_ = length;
            state_ = State::Stored;
            return true;
        }
        case 1: {
            std::uint8_t lengths[288 + 32];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            std::fill(lengths + 288, lengths + 320, 5);
            // The results need no check: 24 codes of 7 bits, 152 of 8 and 112 of 9 fill the code
            // exactly, as do 32 distances of 5 bits. Symbols 286 and 287 get codes too, but read()
            // refuses them.
            build(lengths_, lengths, 288);
            build(distances_, lengths + 288, 32);
            state_ = State::Huffman;
            return true;
        }
        case 2:
            if (!readDynamicTables()) return false;
            state_ = State::Huffman;
            return true;
        default: return false;
    }
}

ssize_t Deflate64Source::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    made_ = 0;
    unsigned char* const out = out_.data();
    // A failure of the upstream, already recorded by bits(), is kept rather than replaced by
    // damage.
    const auto damaged = [this] {
        return failure_ != ScanFailure::None ? -1 : fail(ScanFailure::DamagedArchive);
    };
    while (made_ < kOutSize) {
        // A match may be 3 + 65535 = 65538 bytes, more than an output block holds, so its rest
        // waits here for the next call and goes out before any new symbol. Copying byte by byte
        // lets a match overlap its own output: distance 1 repeats the last byte.
        if (copyLeft_ > 0) {
            for (; copyLeft_ > 0 && made_ < kOutSize; --copyLeft_) put(window_[(position_ - copyDistance_) & kWindowMask]);
            continue;
        }
        switch (state_) {
            case State::Done:
                *block = out;
                // The state stays Done, so the next call makes nothing and returns 0, the end.
                return static_cast<ssize_t>(made_);
            case State::BlockHeader:
                if (!startBlock()) return damaged();
                break;
            case State::Stored: {
                // Tested before a byte is taken, so a stored block of length 0 reads no data.
                if (storedLeft_ == 0) {
                    state_ = lastBlock_ ? State::Done : State::BlockHeader;
                    break;
                }
                std::uint32_t byte = 0;
                if (!bits(8, byte)) return damaged();
                put(static_cast<unsigned char>(byte));
                --storedLeft_;
                break;
            }
            case State::Huffman: {
                const int symbol = decode(lengths_);
                if (symbol < 0) return damaged();
                if (symbol < 256) {
                    put(static_cast<unsigned char>(symbol));
                    break;
                }
                if (symbol == 256) {
                    state_ = lastBlock_ ? State::Done : State::BlockHeader;
                    break;
                }
                const int lengthIndex = symbol - 257;
                if (lengthIndex >= 29) return damaged();
                std::uint32_t extra = 0;
                if (!bits(kLengthExtra[lengthIndex], extra)) return damaged();
                const std::uint32_t length = kLengthBase[lengthIndex] + extra;
                const int distanceSymbol = decode(distances_);
                if (distanceSymbol < 0 || distanceSymbol >= 32) return damaged();
                if (!bits(kDistanceExtra[distanceSymbol], extra)) return damaged();
                const std::uint32_t distance = kDistanceBase[distanceSymbol] + extra;
                // At a distance of 65536 the byte read lies in the very slot that put() then
                // overwrites; the read comes first, so it is still the old one.
                if (distance > position_ || distance > kWindow) return damaged();  // before the start
                copyLeft_ = length;
                copyDistance_ = distance;
                break;
            }
        }
    }
    *block = out;
    return static_cast<ssize_t>(made_);
}

}  // namespace vorlane::unpack
