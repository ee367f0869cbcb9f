#include "unpack/codecs/swf_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "unpack/codecs/inflate_source.h"
#include "unpack/codecs/lzma_source.h"
#include "unpack/core/bytes.h"
#include "unpack/core/formats.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
SwfSource::SwfSource(Source& upstream, MemoryChain& chain) : in_(upstream), chain_(chain) {}

SwfSource::~SwfSource() = default;

ScanFailure SwfSource::start() {
    // "ZWS" adds the packed length and LZMA's five bytes of properties.
    const auto cut = [&] { return in_.shortBy(ScanFailure::DamagedArchive); };
    if (in_.ahead(8) < 8) return cut();
    const bool lzma = in_.data()[0] == 'Z';
    if (lzma && in_.ahead(17) < 17) return cut();
    const unsigned char* head = in_.data();
    std::memcpy(header_, head, 8);
    header_[0] = 'F';
    length_ = le32(head + 4);
    if (lzma) {
        // As an .lzma stream of the properties and no length: it is read
        // up to the length the header gives, as 7z reads it, whether an end
        // marker follows or not. (With the length, liblzma may take an end
        // marker cut between two blocks of input for damage.)
        if (length_ < 8) return ScanFailure::DamagedArchive;
        lzmaLeft_ = length_ - 8;
        std::vector<unsigned char> properties(head + 12, head + 17);
        properties.insert(properties.end(), 8, 0xff);
        in_.consume(17);
        lzmaBody_.emplace(std::move(properties), in_);
        body_ = std::make_unique<LzmaSource>(*lzmaBody_, Kind::Lzma, chain_);
    } else {
        in_.consume(8);
        body_ = std::make_unique<InflateSource>(in_, InflateSource::Framing::Zlib);
    }
    return body_->failure();
}

ssize_t SwfSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (!started_) {
        started_ = true;
        const ScanFailure why = start();
        if (why != ScanFailure::None) return fail(why);
        *block = header_;
        return sizeof header_;
    }
    if (lzmaLeft_ && *lzmaLeft_ == 0) return 0;
    ssize_t got = body_->read(block);
    if (got < 0) return fail(body_->failure());
    if (lzmaLeft_) {
        got = static_cast<ssize_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(got), *lzmaLeft_));
        *lzmaLeft_ -= static_cast<std::uint64_t>(got);
    }
    produced_ += static_cast<std::uint64_t>(got);
    if (got == 0) wrongLength_ = produced_ + sizeof header_ != length_;
    return got;
}

std::unique_ptr<Source> openSwf(const ReaderInput& in) { return std::make_unique<SwfSource>(in.source, in.memory); }

}  // namespace vorlane::unpack
