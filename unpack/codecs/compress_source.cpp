#include "unpack/codecs/compress_source.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint32_t kClear = 256;
constexpr std::size_t kCodes = 1 << 16;

}  // namespace

struct CompressSource::Tables {
    std::uint16_t prefix[kCodes];
    unsigned char suffix[kCodes];
    unsigned char stack[kCodes + 1];
};

// The tables start as zeros, as gzip's do: a stream narrower than 9 bits
// never defines a code past 255, and one that uses such a code anyway
// decodes to what gzip gives for it.
CompressSource::CompressSource(Source& upstream) : in_(upstream), tables_(new Tables()), out_(64 << 10) {
    for (unsigned i = 0; i < 256; ++i) tables_->suffix[i] = static_cast<unsigned char>(i);
}

CompressSource::~CompressSource() = default;

bool CompressSource::take(unsigned bits, std::uint32_t& value) {
    while (bitCount_ < bits) {
        const int byte = in_.next();
        if (byte < 0) {
            if (in_.failed()) fail(in_.failure());
            return false;
        }
        bitBuffer_ |= static_cast<std::uint64_t>(byte) << bitCount_;
        bitCount_ += 8;
    }
    value = static_cast<std::uint32_t>(bitBuffer_ & ((std::uint64_t{1} << bits) - 1));
    bitBuffer_ >>= bits;
    bitCount_ -= bits;
    groupBits_ += bits;
    return true;
}

bool CompressSource::skipToGroupEnd() {
    const std::uint64_t group = std::uint64_t{width_} * 8;
    std::uint64_t skip = (group - groupBits_ % group) % group;
    for (std::uint32_t ignored = 0; skip > 0;) {
        const unsigned step = static_cast<unsigned>(std::min<std::uint64_t>(skip, 16));
        if (!take(step, ignored)) return false;
        skip -= step;
    }
    groupBits_ = 0;
    return true;
}

ssize_t CompressSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (ended_ && pendingFrom_ == pendingTo_) return 0;
    Tables& t = *tables_;
    if (!started_) {
        std::uint32_t b0 = 0, b1 = 0, flags = 0;
        if (!take(8, b0) || !take(8, b1) || !take(8, flags) || b0 != 0x1f || b1 != 0x9d) {
            return failure_ != ScanFailure::None ? -1 : fail(ScanFailure::DamagedArchive);
        }
        maxBits_ = flags & 0x1f;
        blockMode_ = (flags & 0x80) != 0;
        // Narrower than 9 bits, as gzip reads it: 9-bit codes, and a table
        // that never grows.
        if (maxBits_ > 16) return fail(ScanFailure::DamagedArchive);
        freeCode_ = blockMode_ ? 257 : 256;
        groupBits_ = 0;
        started_ = true;
    }
    unsigned char* out = out_.data();
    std::size_t made = 0;
    ScanFailure broke = ScanFailure::None;
    while (made < out_.size()) {
        if (pendingFrom_ < pendingTo_) {
            const std::size_t n = std::min(pendingTo_ - pendingFrom_, out_.size() - made);
            std::memcpy(out + made, t.stack + pendingFrom_, n);
            pendingFrom_ += n;
            made += n;
            continue;
        }
        if (ended_) break;
        const std::uint32_t widest = std::uint32_t{1} << maxBits_;
        // As zcat and libarchive read a table of 9 bits: its codes widen
        // once it is full, as every other table's do before its last width.
        const std::uint32_t limit = width_ == maxBits_ && maxBits_ != 9 ? widest : (std::uint32_t{1} << width_) - 1;
        if (freeCode_ > limit) {
            // Wider codes from the next group on.
            if (!skipToGroupEnd()) {
                ended_ = true;
                continue;
            }
            ++width_;
            continue;
        }
        std::uint32_t code = 0;
        if (!take(width_, code)) {
            ended_ = true;  // no whole code left: the stream ends here
            continue;
        }
        if (previous_ < 0) {
            if (code >= 256) {
                broke = ScanFailure::DamagedArchive;
                break;
            }
            previous_ = static_cast<std::int32_t>(code);
            lastFirst_ = static_cast<unsigned char>(code);
            out[made++] = lastFirst_;
            continue;
        }
        if (code == kClear && blockMode_) {
            // A fresh table, with narrow codes from the next group on.
            std::memset(t.prefix, 0, sizeof t.prefix);
            freeCode_ = 256;
            if (!skipToGroupEnd()) {
                ended_ = true;
                continue;
            }
            width_ = 9;
            continue;
        }
        const std::uint32_t incoming = code;
        std::size_t top = kCodes + 1;
        if (code >= freeCode_) {
            // The code being defined: the last string and its own first byte.
            if (code > freeCode_) {
                broke = ScanFailure::DamagedArchive;
                break;
            }
            t.stack[--top] = lastFirst_;
            code = static_cast<std::uint32_t>(previous_);
        }
        while (code >= 256) {
            if (top == 1) {
                broke = ScanFailure::DamagedArchive;
                break;
            }
            t.stack[--top] = t.suffix[code];
            code = t.prefix[code];
        }
        if (broke != ScanFailure::None) break;
        lastFirst_ = t.suffix[code];
        t.stack[--top] = lastFirst_;
        if (freeCode_ < widest) {
            t.prefix[freeCode_] = static_cast<std::uint16_t>(previous_);
            t.suffix[freeCode_] = lastFirst_;
            ++freeCode_;
        }
        previous_ = static_cast<std::int32_t>(incoming);
        pendingFrom_ = top;
        pendingTo_ = kCodes + 1;
    }
    if (failure_ != ScanFailure::None) return -1;
    if (broke != ScanFailure::None) {
        // What was decoded before the damage is handed over first.
        if (made == 0) return fail(broke);
        failure_ = broke;
        ended_ = true;
    }
    *block = out;
    return static_cast<ssize_t>(made);
}

std::unique_ptr<Source> openCompress(const ReaderInput& in) { return std::make_unique<CompressSource>(in.source); }

}  // namespace vorlane::unpack
