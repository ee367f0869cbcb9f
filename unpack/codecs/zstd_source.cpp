#include "unpack/codecs/zstd_source.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// The decoder's tables beside its window, held from the start.
constexpr std::uint64_t kBaseUse = 2 * MiB;
constexpr std::uint64_t kChargeStep = 4 * MiB;

}  // namespace

ZstdSource::ZstdSource(Source& upstream, MemoryChain& chain, bool ownFramesOnly)
    : in_(upstream), context_(ZSTD_createDCtx()), memory_(chain), out_(ZSTD_DStreamOutSize()),
      ownFramesOnly_(ownFramesOnly) {
    if (context_ == nullptr || !memory_.growTo(kBaseUse)) {
        failure_ = ScanFailure::OutOfMemory;
        return;
    }
    // Any window the format allows: the budget, not a fixed cap, decides.
    ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, 31);
}

ZstdSource::~ZstdSource() { ZSTD_freeDCtx(context_); }

ssize_t ZstdSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    while (out.pos == 0 && !ended_) {
        const std::size_t here = in_.ahead(1);
        if (here == 0) {
            if (in_.failed()) return fail(in_.failure());
            // The input ends: between frames is the end; inside one, it is cut.
            if (frameOpen_) return fail(ScanFailure::DamagedArchive);
            ended_ = true;
            break;
        }
        ZSTD_inBuffer in{in_.data(), here, 0};
        const std::size_t r = ZSTD_decompressStream(context_, &out, &in);
        in_.consume(in.pos);
        if (ZSTD_isError(r)) {
            const ZSTD_ErrorCode code = ZSTD_getErrorCode(r);
            // Between frames, bytes that start none end the stream.
            if (ownFramesOnly_ && anyFrame_ && !frameOpen_ && code == ZSTD_error_prefix_unknown) {
                ended_ = true;
                break;
            }
            return fail(code == ZSTD_error_memory_allocation ? ScanFailure::OutOfMemory
                        : code == ZSTD_error_frameParameter_windowTooLarge ? ScanFailure::OutOfMemory
                                                                           : ScanFailure::DamagedArchive);
        }
        frameOpen_ = r != 0;
        anyFrame_ = anyFrame_ || r == 0;
        if (out.pos == out.size) break;
    }
    produced_ += out.pos;
    // What the window holds now: at most what has been written to it.
    const std::uint64_t touched = std::min<std::uint64_t>(ZSTD_sizeof_DCtx(context_), kBaseUse + produced_);
    if (touched > memory_.bytes() && !memory_.growTo(std::min<std::uint64_t>(ZSTD_sizeof_DCtx(context_), touched + kChargeStep)) &&
        !memory_.growTo(touched)) {
        return fail(ScanFailure::OutOfMemory);
    }
    *block = out_.data();
    return static_cast<ssize_t>(out.pos);
}

std::unique_ptr<Source> openZstd(const ReaderInput& in) {
    return std::make_unique<ZstdSource>(in.source, in.memory, in.inside);
}

}  // namespace vorlane::unpack
