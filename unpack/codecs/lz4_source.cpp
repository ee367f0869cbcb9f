/*
 * Decodes both lz4 frames, through liblz4's streaming decoder, and the older legacy format, whose
 * blocks are split up here. The first read() looks at the magic to choose between them, and each
 * later call goes straight to readFrames() or readLegacy(). Both return decoded bytes in the
 * shared block out_, which the next call overwrites, and both return 0 only at the end of the
 * input.
 */
#include "unpack/codecs/lz4_source.h"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "unpack/core/bytes.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint32_t kLegacyMagic = 0x184C2102;
constexpr std::size_t kLegacyBlock = 8 << 20;  // what a legacy block decodes to at most
// Legacy blocks can need twice this, so readLegacy() replaces the output block with a larger one.
constexpr std::size_t kOut = 4 << 20;

}  // namespace

Lz4Source::Lz4Source(Source& upstream) : in_(upstream) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) context_ = nullptr;
    try {
        out_ = std::make_unique<Block>(kOut);
    } catch (const std::bad_alloc&) {
    }
    // A constructor that ran out of memory leaves its failure here, and the first read() returns
    // -1 before it touches the context or the block.
    if (context_ == nullptr || !out_) failure_ = ScanFailure::OutOfMemory;
}

Lz4Source::~Lz4Source() {
    if (context_ != nullptr) LZ4F_freeDecompressionContext(context_);
}

ssize_t Lz4Source::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (ended_) return 0;
    if (!started_) {
        // The magic may come in more than one of upstream's blocks.
        started_ = true;
        const std::size_t got = std::min<std::size_t>(in_.ahead(4), 4);
        if (got < 4 && in_.failed()) return fail(in_.failure());
        legacy_ = got == 4 && le32(in_.data()) == kLegacyMagic;
        if (legacy_) in_.consume(4);
        if (!legacy_ && got > 0) {
            // A frame's first bytes go to liblz4 as they came: too few to
            // give any output.
            std::size_t outSize = out_->size(), inSize = got;
            const std::size_t r = LZ4F_decompress(context_, out_->data(), &outSize, in_.data(), &inSize, nullptr);
            if (LZ4F_isError(r) || inSize != got || outSize != 0) return fail(ScanFailure::DamagedArchive);
            in_.consume(got);
            // Kept so that input ending right after these bytes is seen as a cut frame.
            hint_ = r;
        }
    }
    return legacy_ ? readLegacy(block) : readFrames(block);
}

ssize_t Lz4Source::readFrames(const unsigned char** block) {
    std::size_t made = 0;
    // A call may take in only a header or part of a block and give no output. Returning 0 then
    // would mean the end, so it goes on until there are bytes.
    while (made == 0) {
        const std::size_t here = in_.ahead(1);
        if (here == 0) {
            if (in_.failed()) return fail(in_.failure());
            // Between frames is the end; inside one, the stream is cut.
            if (hint_ != 0) return fail(ScanFailure::DamagedArchive);
            ended_ = true;
            return 0;
        }
        std::size_t outSize = out_->size();
        std::size_t inSize = here;
        const std::size_t r = LZ4F_decompress(context_, out_->data(), &outSize, in_.data(), &inSize, nullptr);
        if (LZ4F_isError(r)) return fail(ScanFailure::DamagedArchive);
        in_.consume(inSize);
        made = outSize;
        // liblz4 gives 0 once a frame is fully decoded, and otherwise a hint of how much input it
        // wants next.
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
            // The bound for 8 MiB is 8388608 + 32896 + 16 = 8421520 bytes, the largest packed size
            // accepted below.
            packed_ = std::make_unique<Block>(static_cast<std::size_t>(LZ4_compressBound(kLegacyBlock)));
            if (out_->size() < kLegacyBlock) out_ = std::make_unique<Block>(kLegacyBlock);
        } catch (const std::bad_alloc&) {
            return fail(ScanFailure::OutOfMemory);
        }
    }
    for (;;) {
        const std::size_t got = in_.ahead(4);
        if (got < 4) {
            if (in_.failed()) return fail(in_.failure());
            // No bytes at all is a clean end; one to three are a size cut short.
            if (got != 0) return fail(ScanFailure::DamagedArchive);
            ended_ = true;
            return 0;
        }
        const std::uint32_t packed = le32(in_.data());
        // The magic must be tested before the size limit. Read as a size it is over 400 million,
        // far above the limit, so it cannot be mistaken for a real block.
        in_.consume(4);
        // Another stream may follow, with its own magic.
        if (packed == kLegacyMagic) continue;
        if (packed > packed_->size()) return fail(ScanFailure::DamagedArchive);
        if (!in_.take(packed_->data(), packed)) return fail(in_.shortBy(ScanFailure::DamagedArchive));
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packed_->data()), reinterpret_cast<char*>(out_->data()),
                                          static_cast<int>(packed), static_cast<int>(kLegacyBlock));
        if (n < 0) return fail(ScanFailure::DamagedArchive);
        // An empty block is passed over, since a return of 0 would end the stream early.
        if (n == 0) continue;
        *block = out_->data();
        return n;
    }
}

std::unique_ptr<Source> openLz4(const ReaderInput& in) { return std::make_unique<Lz4Source>(in.source); }

}  // namespace vorlane::unpack
