#include "unpack/codecs/inflate_source.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>

#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"

namespace vorlane::unpack {

InflateSource::InflateSource(Source& upstream, Framing framing)
    : upstream_(upstream), framing_(framing), state_(new inflate_state), out_(64 << 10) {
    isal_inflate_init(state_.get());
    // The raw form keeps the gzip CRC of its output; the gzip form checks it
    // against each member's trailer itself, and the zlib form its Adler-32.
    state_->crc_flag = framing == Framing::Raw    ? ISAL_GZIP_NO_HDR
                       : framing == Framing::Zlib ? ISAL_ZLIB
                                                  : ISAL_GZIP_NO_HDR_VER;
    if (framing != Framing::Gzip) header_ = Header::Done;
}

InflateSource::~InflateSource() = default;

std::uint32_t InflateSource::crc() const { return state_->crc; }

// Raw deflate ends with its final block, a zlib stream with its trailer; a
// gzip stream may hold another member after it.
bool InflateSource::drained() const {
    return failure_ == ScanFailure::None && (ended_ || (framing_ != Framing::Gzip && state_->block_state == ISAL_BLOCK_FINISH));
}

bool InflateSource::refill() {
    inflate_state& s = *state_;
    if (s.avail_in > 0 || inputEnded_) return true;
    const unsigned char* in = nullptr;
    const ssize_t got = upstream_.read(&in);
    if (got < 0) {
        fail(upstream_.failure());
        return false;
    }
    if (got == 0) inputEnded_ = true;
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = static_cast<std::uint32_t>(got);
    return true;
}

// After a gzip member, another may follow.
void InflateSource::startMember() {
    ++members_;
    unsigned char* in = state_->next_in;
    const std::uint32_t left = state_->avail_in;
    isal_inflate_reset(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    state_->next_in = in;
    state_->avail_in = left;
    header_ = Header::Magic;
    have_ = 0;
}

// The header: ten bytes (the magic, the method, the flags, the time and
// two more), then as its flags say an extra field of a given length, a
// name and a comment each ended by a zero, and the CRC of all before it.
// After a member, bytes that are not another's magic are no part of the
// stream, as gzip itself takes them.
InflateSource::HeaderRead InflateSource::readHeader() {
    constexpr unsigned kText = 1, kCrc = 2, kExtra = 4, kName = 8, kComment = 16;
    inflate_state& s = *state_;
    const auto failWith = [&](ScanFailure why) {
        headerFailure_ = why;
        return HeaderRead::Failed;
    };
    while (header_ != Header::Done) {
        if (s.avail_in == 0) return HeaderRead::More;
        const unsigned char* at = s.next_in;
        const Header part = header_;
        std::uint32_t used = 0;
        switch (part) {
            case Header::Magic:
                while (used < s.avail_in && have_ < 2) fixed_[have_++] = at[used++];
                if (fixed_[0] != 0x1f || (have_ == 2 && fixed_[1] != 0x8b)) {
                    if (members_ > 0) return HeaderRead::NotAMember;
                    return failWith(ScanFailure::DamagedArchive);
                }
                if (have_ == 2) header_ = Header::Fixed;
                break;
            case Header::Fixed:
                while (used < s.avail_in && have_ < sizeof fixed_) fixed_[have_++] = at[used++];
                if (have_ == sizeof fixed_) {
                    if (fixed_[2] != 8) return failWith(ScanFailure::UnsupportedArchive);
                    flags_ = fixed_[3];
                    // Flags gzip does not know: it reads no further.
                    if ((flags_ & ~(kText | kCrc | kExtra | kName | kComment)) != 0) {
                        return failWith(ScanFailure::UnsupportedArchive);
                    }
                    headerCrc_ = crc32Of(0, fixed_, sizeof fixed_);
                    have_ = 0;
                    header_ = Header::ExtraLength;
                }
                break;
            case Header::ExtraLength:
                if ((flags_ & kExtra) == 0) {
                    header_ = Header::Name;
                    break;
                }
                while (used < s.avail_in && have_ < 2) word_[have_++] = at[used++];
                if (have_ == 2) {
                    extraLength_ = le16(word_);
                    have_ = 0;
                    header_ = Header::Extra;
                }
                break;
            case Header::Extra:
                used = std::min(s.avail_in, extraLength_);
                extraLength_ -= used;
                if (extraLength_ == 0) header_ = Header::Name;
                break;
            case Header::Name:
            case Header::Comment: {
                const unsigned flag = header_ == Header::Name ? kName : kComment;
                const Header next = header_ == Header::Name ? Header::Comment : Header::Crc;
                if ((flags_ & flag) == 0) {
                    header_ = next;
                    break;
                }
                while (used < s.avail_in && at[used] != 0) ++used;
                if (used < s.avail_in) {
                    ++used;  // its zero
                    header_ = next;
                }
                break;
            }
            case Header::Crc:
                if ((flags_ & kCrc) == 0) {
                    header_ = Header::Done;
                    break;
                }
                while (used < s.avail_in && have_ < 2) word_[have_++] = at[used++];
                if (have_ == 2) {
                    if (le16(word_) != (headerCrc_ & 0xFFFF)) {
                        return failWith(ScanFailure::DamagedArchive);
                    }
                    header_ = Header::Done;
                }
                // The CRC's own bytes are not part of what it covers.
                s.next_in += used;
                s.avail_in -= used;
                continue;
            case Header::Done: break;
        }
        if (part != Header::Magic && part != Header::Fixed && (flags_ & kCrc) != 0) headerCrc_ = crc32Of(headerCrc_, at, used);
        s.next_in += used;
        s.avail_in -= used;
    }
    return HeaderRead::Whole;
}

ssize_t InflateSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (ended_) return 0;
    inflate_state& s = *state_;
    s.next_out = out_.data();
    s.avail_out = static_cast<std::uint32_t>(out_.size());
    while (s.avail_out == out_.size()) {
        if (s.block_state == ISAL_BLOCK_FINISH && header_ == Header::Done) {
            // Raw deflate and a zlib stream end with their final block; a
            // gzip member may have another after it.
            if (framing_ != Framing::Gzip) {
                ended_ = true;
                break;
            }
            startMember();
        }
        if (!refill()) return -1;
        if (header_ != Header::Done) {
            const HeaderRead h = readHeader();
            if (h == HeaderRead::Failed) return fail(headerFailure_);
            if (h == HeaderRead::NotAMember) {
                ended_ = true;  // trailing bytes
                break;
            }
            if (h == HeaderRead::More) {
                if (!inputEnded_) continue;
                // The input ends between members, or inside a header.
                if (members_ > 0 && header_ == Header::Magic && have_ == 0) {
                    ended_ = true;
                    break;
                }
                return fail(ScanFailure::DamagedArchive);
            }
            if (!refill()) return -1;
        }
        const std::uint32_t before = s.avail_out;
        const int r = isal_inflate(&s);
        if (r == ISAL_INCORRECT_CHECKSUM) {
            // Every byte is handed over; the stream is damaged.
            damaged_ = true;
            ended_ = true;
            break;
        }
        if (r < 0) return fail(r == ISAL_UNSUPPORTED_METHOD ? ScanFailure::UnsupportedArchive : ScanFailure::DamagedArchive);
        // A zlib stream made against a preset dictionary, which no file here holds.
        if (r == ISAL_NEED_DICT) return fail(ScanFailure::UnsupportedArchive);
        if (s.block_state != ISAL_BLOCK_FINISH && s.avail_out == before && s.avail_in == 0 && inputEnded_) {
            return fail(ScanFailure::DamagedArchive);  // the data ends before the stream does
        }
    }
    *block = out_.data();
    const std::size_t made = out_.size() - s.avail_out;
    produced_ += made;
    return static_cast<ssize_t>(made);
}

}  // namespace vorlane::unpack
