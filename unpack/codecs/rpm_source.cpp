#include "unpack/codecs/rpm_source.h"

#include <cstring>
#include <memory>

#include "unpack/core/bytes.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kLead = 96;
constexpr unsigned char kHeaderMagic[4] = {0x8e, 0xad, 0xe8, 0x01};

}  // namespace

ScanFailure RpmSource::findPayload() {
    const auto cut = [&] { return in_.shortBy(ScanFailure::DamagedArchive); };
    if (!in_.skip(kLead)) return cut();
    for (bool firstHeader = true;; firstHeader = false) {
        // No payload at all, or one too short to be any: the package is cut.
        if (!in_.take(first_, sizeof first_)) return cut();
        if (std::memcmp(first_, kHeaderMagic, sizeof kHeaderMagic) != 0) {
            // The signature header must be there; after the headers, the payload.
            return firstHeader ? ScanFailure::DamagedArchive : ScanFailure::None;
        }
        // Its index entries of 16 bytes each, then its data, then zeros.
        if (!in_.skip(std::uint64_t{be32(first_ + 8)} * 16 + be32(first_ + 12))) return cut();
        for (;;) {
            if (in_.ahead(1) == 0) return cut();
            if (in_.data()[0] != 0) break;
            in_.consume(1);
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
    const ssize_t got = in_.read(block);
    if (got < 0) return fail(in_.failure());
    return got;
}

// The payload, a compressed cpio, is looked into as any stream is.
std::unique_ptr<Source> openRpm(const ReaderInput& in) { return std::make_unique<RpmSource>(in.source); }

}  // namespace vorlane::unpack
