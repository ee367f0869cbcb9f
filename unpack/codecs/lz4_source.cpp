#include "unpack/codecs/lz4_source.h"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstring>

#include "unpack/core/bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint32_t kLegacyMagic = 0x184C2102;
constexpr std::size_t kLegacyBlock = 8 << 20;  // what a legacy block decodes to at most
constexpr std::size_t kOut = 4 << 20;

}  // namespace

Lz4Source::Lz4Source(Source& upstream) : upstream_(upstream) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) context_ = nullptr;
    try {
        out_ = std::make_unique<Block>(kOut);
    } catch (const std::bad_alloc&) {
    }
    if (context_ == nullptr || !out_) failure_ = ScanFailure::OutOfMemory;
}

Lz4Source::~Lz4Source() {
    if (context_ != nullptr) LZ4F_freeDecompressionContext(context_);
}

bool Lz4Source::take(unsigned char* into, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        if (inAt_ == inSize_) {
            if (inputEnded_) return false;
            const ssize_t r = upstream_.read(&in_);
            if (r < 0) {
                fail(upstream_.failure());
                return false;
            }
            inputEnded_ = r == 0;
            inSize_ = static_cast<std::size_t>(r);
            inAt_ = 0;
            continue;
        }
        const std::size_t k = std::min(n - got, inSize_ - inAt_);
        std::memcpy(into + got, in_ + inAt_, k);
        inAt_ += k;
        got += k;
    }
    return true;
}

ssize_t Lz4Source::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (ended_) return 0;
    if (!started_) {
        // The magic may come in more than one of upstream's blocks.
        started_ = true;
        unsigned char magic[4];
        std::size_t got = 0;
        if (!take(magic, sizeof magic, got) && failure_ != ScanFailure::None) return -1;
        legacy_ = got == sizeof magic && le32(magic) == kLegacyMagic;
        if (!legacy_ && got > 0) {
            // A frame's first bytes go to liblz4 as they came: too few to
            // give any output.
            std::size_t outSize = out_->size(), inSize = got;
            const std::size_t r = LZ4F_decompress(context_, out_->data(), &outSize, magic, &inSize, nullptr);
            if (LZ4F_isError(r) || inSize != got || outSize != 0) return fail(ScanFailure::DamagedArchive);
            hint_ = r;
        }
    }
    return legacy_ ? readLegacy(block) : readFrames(block);
}

ssize_t Lz4Source::readFrames(const unsigned char** block) {
    std::size_t made = 0;
    while (made == 0) {
        if (inAt_ == inSize_) {
            if (inputEnded_) {
                // Between frames is the end; inside one, the stream is cut.
                if (hint_ != 0) return fail(ScanFailure::DamagedArchive);
                ended_ = true;
                return 0;
            }
            const ssize_t r = upstream_.read(&in_);
            if (r < 0) return fail(upstream_.failure());
            inputEnded_ = r == 0;
            inSize_ = static_cast<std::size_t>(r);
            inAt_ = 0;
            continue;
        }
        std::size_t outSize = out_->size();
        std::size_t inSize = inSize_ - inAt_;
        const std::size_t r = LZ4F_decompress(context_, out_->data(), &outSize, in_ + inAt_, &inSize, nullptr);
        if (LZ4F_isError(r)) return fail(ScanFailure::DamagedArchive);
        inAt_ += inSize;
        made = outSize;
        hint_ = r;
    }
    *block = out_->data();
    return static_cast<ssize_t>(made);
}

// Legacy: blocks of a 4-byte packed size and the packed bytes, each
// decoding to at most 8 MiB, until the input ends.
ssize_t Lz4Source::readLegacy(const unsigned char** block) {
    if (!packed_) {
        try {
            packed_ = std::make_unique<Block>(static_cast<std::size_t>(LZ4_compressBound(kLegacyBlock)));
            if (out_->size() < kLegacyBlock) out_ = std::make_unique<Block>(kLegacyBlock);
        } catch (const std::bad_alloc&) {
            return fail(ScanFailure::OutOfMemory);
        }
    }
    for (;;) {
        unsigned char size[4];
        std::size_t got = 0;
        if (!take(size, 4, got)) {
            if (failure_ != ScanFailure::None) return -1;
            if (got != 0) return fail(ScanFailure::DamagedArchive);
            ended_ = true;
            return 0;
        }
        const std::uint32_t packed = le32(size);
        // Another stream may follow, with its own magic.
        if (packed == kLegacyMagic) continue;
        if (packed > packed_->size()) return fail(ScanFailure::DamagedArchive);
        if (!take(packed_->data(), packed, got)) return failure_ != ScanFailure::None ? -1 : fail(ScanFailure::DamagedArchive);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packed_->data()), reinterpret_cast<char*>(out_->data()),
                                          static_cast<int>(packed), static_cast<int>(kLegacyBlock));
        if (n < 0) return fail(ScanFailure::DamagedArchive);
        if (n == 0) continue;
        *block = out_->data();
        return n;
    }
}

}  // namespace vorlane::unpack
