#include "unpack/inflate_source.h"

#include <isa-l/igzip_lib.h>

namespace vorlane::unpack {

InflateSource::InflateSource(Source& upstream, Framing framing)
    : upstream_(upstream), framing_(framing), state_(new inflate_state), out_(64 << 10) {
    isal_inflate_init(state_.get());
    // The raw form keeps the gzip CRC of its output; the gzip and zlib forms
    // check theirs against the trailer themselves.
    state_->crc_flag = framing == Framing::Raw ? ISAL_GZIP_NO_HDR : framing == Framing::Gzip ? ISAL_GZIP : ISAL_ZLIB;
}

InflateSource::~InflateSource() = default;

std::uint32_t InflateSource::crc() const { return state_->crc; }

// Raw deflate ends with its final block, a zlib stream with its trailer; a
// gzip stream may hold another member after it.
bool InflateSource::drained() const {
    return failure_ == ScanFailure::None && (ended_ || (framing_ != Framing::Gzip && state_->block_state == ISAL_BLOCK_FINISH));
}

// After a gzip member: another follows only when the next byte starts one;
// anything else after the last member is not part of the stream.
bool InflateSource::nextMember() {
    if (framing_ != Framing::Gzip) return false;
    while (state_->avail_in == 0 && !inputEnded_) {
        const unsigned char* in = nullptr;
        const ssize_t got = upstream_.read(&in);
        if (got < 0) {
            fail(upstream_.failure());
            return false;
        }
        if (got == 0) inputEnded_ = true;
        state_->next_in = const_cast<unsigned char*>(in);
        state_->avail_in = static_cast<std::uint32_t>(got);
    }
    if (state_->avail_in == 0 || state_->next_in[0] != 0x1f) return false;
    unsigned char* in = state_->next_in;
    const std::uint32_t left = state_->avail_in;
    isal_inflate_reset(state_.get());
    state_->crc_flag = ISAL_GZIP;
    state_->next_in = in;
    state_->avail_in = left;
    memberStarted_ = false;
    return true;
}

ssize_t InflateSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (ended_) return 0;
    inflate_state& s = *state_;
    s.next_out = out_.data();
    s.avail_out = static_cast<std::uint32_t>(out_.size());
    while (s.avail_out == out_.size()) {
        if (s.block_state == ISAL_BLOCK_FINISH) {
            if (!nextMember()) {
                if (failure_ != ScanFailure::None) return -1;
                ended_ = true;
                break;
            }
        }
        if (s.avail_in == 0 && !inputEnded_) {
            const unsigned char* in = nullptr;
            const ssize_t got = upstream_.read(&in);
            if (got < 0) return fail(upstream_.failure());
            if (got == 0) inputEnded_ = true;
            s.next_in = const_cast<unsigned char*>(in);
            s.avail_in = static_cast<std::uint32_t>(got);
        }
        const std::uint32_t before = s.avail_out;
        const int r = isal_inflate(&s);
        if (s.avail_out != before) memberStarted_ = true;
        if (r == ISAL_INCORRECT_CHECKSUM) {
            // Every byte is handed over; the stream is damaged.
            damaged_ = true;
            ended_ = true;
            break;
        }
        if (r == ISAL_INVALID_WRAPPER && framing_ == Framing::Gzip && !memberStarted_ && produced_ + (out_.size() - s.avail_out) > 0) {
            ended_ = true;  // not another member after all: trailing bytes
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
