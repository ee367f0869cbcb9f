#include "unpack/codecs/rpm_source.h"

#include <algorithm>
#include <cstring>

#include "unpack/core/bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kLead = 96;
constexpr unsigned char kHeaderMagic[4] = {0x8e, 0xad, 0xe8, 0x01};

}  // namespace

int RpmSource::next() {
    while (inAt_ == inSize_) {
        if (inputEnded_) return -1;
        const ssize_t got = upstream_.read(&in_);
        if (got < 0) {
            fail(upstream_.failure());
            inputEnded_ = true;
            return -1;
        }
        inputEnded_ = got == 0;
        inSize_ = static_cast<std::size_t>(got);
        inAt_ = 0;
    }
    return in_[inAt_++];
}

bool RpmSource::skip(std::uint64_t n) {
    while (n > 0) {
        if (inAt_ == inSize_) {
            if (next() < 0) return false;
            --n;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, inSize_ - inAt_));
        inAt_ += k;
        n -= k;
    }
    return true;
}

ScanFailure RpmSource::findPayload() {
    const auto cut = [&] { return failure_ != ScanFailure::None ? failure_ : ScanFailure::DamagedArchive; };
    if (!skip(kLead)) return cut();
    for (bool firstHeader = true;; firstHeader = false) {
        for (std::size_t i = 0; i < sizeof first_; ++i) {
            const int c = next();
            // No payload at all, or one too short to be any: the package is cut.
            if (c < 0) return cut();
            first_[i] = static_cast<unsigned char>(c);
        }
        if (std::memcmp(first_, kHeaderMagic, sizeof kHeaderMagic) != 0) {
            // The signature header must be there; after the headers, the payload.
            return firstHeader ? ScanFailure::DamagedArchive : ScanFailure::None;
        }
        // Its index entries of 16 bytes each, then its data.
        if (!skip(std::uint64_t{be32(first_ + 8)} * 16 + be32(first_ + 12))) return cut();
        for (;;) {
            const int c = next();
            if (c < 0) return cut();
            if (c != 0) {
                --inAt_;
                break;
            }
        }
    }
}

ssize_t RpmSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (!started_) {
        started_ = true;
        const ScanFailure why = findPayload();
        if (why != ScanFailure::None) return fail(why);
    }
    if (!firstServed_) {
        firstServed_ = true;
        *block = first_;
        return sizeof first_;
    }
    if (inAt_ < inSize_) {
        *block = in_ + inAt_;
        const std::size_t n = inSize_ - inAt_;
        inAt_ = inSize_;
        return static_cast<ssize_t>(n);
    }
    if (inputEnded_) return 0;
    const ssize_t got = upstream_.read(block);
    if (got < 0) return fail(upstream_.failure());
    if (got == 0) inputEnded_ = true;
    return got;
}

}  // namespace vorlane::unpack
