#include "unpack/codecs/swf_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "unpack/core/bytes.h"
#include "unpack/core/formats.h"
#include "unpack/codecs/inflate_source.h"
#include "unpack/codecs/lzma_source.h"

namespace vorlane::unpack {
SwfSource::SwfSource(Source& upstream, MemoryChain& chain) : upstream_(upstream), chain_(chain) {}

SwfSource::~SwfSource() = default;

ScanFailure SwfSource::start() {
    // "ZWS" adds the packed length and LZMA's five bytes of properties.
    std::vector<unsigned char> head;
    std::size_t want = 8;
    const unsigned char* block = nullptr;
    ssize_t got = 0;
    while (head.size() < want) {
        got = upstream_.read(&block);
        if (got < 0) return upstream_.failure();
        if (got == 0) return ScanFailure::DamagedArchive;
        head.insert(head.end(), block, block + got);
        if (head.size() >= 3 && head[0] == 'Z') want = 17;
    }
    const bool lzma = head[0] == 'Z';
    std::memcpy(header_, head.data(), 8);
    header_[0] = 'F';
    length_ = le32(head.data() + 4);
    // What follows the header in the bytes read so far goes first.
    std::vector<unsigned char> prefix;
    if (lzma) {
        // As an .lzma stream of the properties and no length: it is read
        // up to the length the header gives, as 7z reads it, whether an end
        // marker follows or not. (With the length, liblzma may take an end
        // marker cut between two blocks of input for damage.)
        if (length_ < 8) return ScanFailure::DamagedArchive;
        lzmaLeft_ = length_ - 8;
        prefix.assign(head.begin() + 12, head.begin() + 17);
        prefix.insert(prefix.end(), 8, 0xff);
        prefix.insert(prefix.end(), head.begin() + 17, head.end());
    } else {
        prefix.assign(head.begin() + 8, head.end());
    }
    rest_.emplace(std::move(prefix), upstream_);
    if (lzma) {
        body_ = std::make_unique<LzmaSource>(*rest_, Kind::Lzma, chain_);
    } else {
        body_ = std::make_unique<InflateSource>(*rest_, InflateSource::Framing::Zlib);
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

}  // namespace vorlane::unpack
