#include "unpack/codecs/inflate_source.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {

InflateSource::InflateSource(Source& upstream, Framing framing)
    : in_(upstream), framing_(framing), state_(new inflate_state), out_(64 << 10), header_(framing == Framing::Gzip) {
    isal_inflate_init(state_.get());
    // The raw form keeps the gzip CRC of its output; the gzip form checks it
    // against each member's trailer itself, and the zlib form its Adler-32.
    state_->crc_flag = framing == Framing::Raw    ? ISAL_GZIP_NO_HDR
                       : framing == Framing::Zlib ? ISAL_ZLIB
                                                  : ISAL_GZIP_NO_HDR_VER;
}

InflateSource::~InflateSource() = default;

std::uint32_t InflateSource::crc() const { return state_->crc; }

// Raw deflate ends with its final block, a zlib stream with its trailer; a
// gzip stream may hold another member after it.
bool InflateSource::drained() const {
    return failure_ == ScanFailure::None && (ended_ || (framing_ != Framing::Gzip && state_->block_state == ISAL_BLOCK_FINISH));
}

// After a gzip member, another may follow.
void InflateSource::startMember() {
    ++members_;
    isal_inflate_reset(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    header_ = true;
}

// The header: ten bytes (the magic, the method, the flags, the time and
// two more), then as its flags say an extra field of a given length, a
// name and a comment each ended by a zero, and the CRC of all before it.
// After a member, bytes that are not another's magic are no part of the
// stream, as gzip itself takes them.
InflateSource::HeaderRead InflateSource::readHeader(ScanFailure& why) {
    constexpr unsigned kText = 1, kCrc = 2, kExtra = 4, kName = 8, kComment = 16;
    const auto failWith = [&](ScanFailure reason) {
        why = reason;
        return HeaderRead::Failed;
    };
    // The input ends, or fails, inside the header.
    const auto cut = [&] { return failWith(in_.shortBy(ScanFailure::DamagedArchive)); };
    const std::size_t magic = in_.ahead(2);
    if (magic == 0 && !in_.failed()) return members_ > 0 ? HeaderRead::NoMember : failWith(ScanFailure::DamagedArchive);
    const unsigned char* at = in_.data();
    if (magic > 0 && (at[0] != 0x1f || (magic >= 2 && at[1] != 0x8b))) {
        return members_ > 0 ? HeaderRead::NoMember : failWith(ScanFailure::DamagedArchive);
    }
    if (in_.ahead(10) < 10) return cut();
    at = in_.data();
    if (at[2] != 8) return failWith(ScanFailure::UnsupportedArchive);
    const unsigned flags = at[3];
    // Flags gzip does not know: it reads no further.
    if ((flags & ~(kText | kCrc | kExtra | kName | kComment)) != 0) return failWith(ScanFailure::UnsupportedArchive);
    std::uint32_t crc = crc32Of(0, at, 10);
    in_.consume(10);
    // The parts after the first ten bytes, each taken as it lies in the input.
    const auto pass = [&](std::uint64_t n) {
        while (n > 0) {
            const std::size_t here = in_.ahead(1);
            if (here == 0) return false;
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(here, n));
            crc = crc32Of(crc, in_.data(), k);
            in_.consume(k);
            n -= k;
        }
        return true;
    };
    const auto passString = [&] {
        for (;;) {
            const std::size_t here = in_.ahead(1);
            if (here == 0) return false;
            const auto* zero = static_cast<const unsigned char*>(std::memchr(in_.data(), 0, here));
            const std::size_t k = zero != nullptr ? static_cast<std::size_t>(zero - in_.data()) + 1 : here;
            crc = crc32Of(crc, in_.data(), k);
            in_.consume(k);
            if (zero != nullptr) return true;
        }
    };
    if ((flags & kExtra) != 0) {
        if (in_.ahead(2) < 2) return cut();
        const std::uint16_t length = le16(in_.data());
        if (!pass(2) || !pass(length)) return cut();
    }
    if ((flags & kName) != 0 && !passString()) return cut();
    if ((flags & kComment) != 0 && !passString()) return cut();
    if ((flags & kCrc) != 0) {
        if (in_.ahead(2) < 2) return cut();
        if (le16(in_.data()) != (crc & 0xFFFF)) return failWith(ScanFailure::DamagedArchive);
        in_.consume(2);
    }
    header_ = false;
    return HeaderRead::Whole;
}

ssize_t InflateSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (ended_) return 0;
    inflate_state& s = *state_;
    s.next_out = out_.data();
    s.avail_out = static_cast<std::uint32_t>(out_.size());
    while (s.avail_out == out_.size()) {
        if (s.block_state == ISAL_BLOCK_FINISH && !header_) {
            // Raw deflate and a zlib stream end with their final block; a
            // gzip member may have another after it.
            if (framing_ != Framing::Gzip) {
                ended_ = true;
                break;
            }
            startMember();
        }
        if (header_) {
            ScanFailure why = ScanFailure::None;
            const HeaderRead h = readHeader(why);
            if (h == HeaderRead::Failed) return fail(why);
            if (h == HeaderRead::NoMember) {
                ended_ = true;  // the end, or trailing bytes
                break;
            }
        }
        // ISA-L is given what lies ahead, and takes what it decodes.
        const std::size_t here = in_.ahead(1);
        if (here == 0 && in_.failed()) return fail(in_.failure());
        const auto given = static_cast<std::uint32_t>(std::min<std::size_t>(here, UINT32_MAX));
        s.next_in = const_cast<unsigned char*>(in_.data());
        s.avail_in = given;
        const std::uint32_t before = s.avail_out;
        const int r = isal_inflate(&s);
        in_.consume(given - std::min(given, s.avail_in));
        if (r == ISAL_INCORRECT_CHECKSUM) {
            // Every byte is handed over; the stream is damaged.
            damaged_ = true;
            ended_ = true;
            break;
        }
        if (r < 0) return fail(r == ISAL_UNSUPPORTED_METHOD ? ScanFailure::UnsupportedArchive : ScanFailure::DamagedArchive);
        // A zlib stream made against a preset dictionary, which no file here holds.
        if (r == ISAL_NEED_DICT) return fail(ScanFailure::UnsupportedArchive);
        if (s.block_state != ISAL_BLOCK_FINISH && s.avail_out == before && here == 0) {
            return fail(ScanFailure::DamagedArchive);  // the data ends before the stream does
        }
    }
    *block = out_.data();
    const std::size_t made = out_.size() - s.avail_out;
    produced_ += made;
    return static_cast<ssize_t>(made);
}

// A gzip stream's decoder, for its row of the registry.
std::unique_ptr<Source> openGzip(const ReaderInput& in) {
    return std::make_unique<InflateSource>(in.source, InflateSource::Framing::Gzip);
}

}  // namespace vorlane::unpack
