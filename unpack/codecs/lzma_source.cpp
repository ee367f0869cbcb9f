#include "unpack/codecs/lzma_source.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "unpack/codecs/lzma_wide_source.h"
#include "unpack/codecs/xz_blocks_source.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// The decoder's tables and buffers beside its dictionary, held from the start.
constexpr std::uint64_t kBaseUse = MiB;
// Charged ahead of the output, so the budget is not asked at every block.
constexpr std::uint64_t kChargeStep = 4 * MiB;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

LzmaSource::LzmaSource(Source& upstream, Kind kind, MemoryChain& chain, bool oneStream)
    : in_(upstream), kind_(kind), memory_(chain), out_(64 << 10) {
    if (!memory_.growTo(kBaseUse)) {
        failure_ = ScanFailure::OutOfMemory;
        return;
    }
    // No limit of liblzma's own: the budget is charged as the decoder
    // writes, which is what it really takes.
    lzma_ret r = LZMA_PROG_ERROR;
    switch (kind) {
        case Kind::Xz: r = lzma_stream_decoder(&stream_, kNoLimit, oneStream ? 0 : LZMA_CONCATENATED); break;
        case Kind::Lzma: r = lzma_alone_decoder(&stream_, kNoLimit); break;
        case Kind::Lzip: r = lzma_lzip_decoder(&stream_, kNoLimit, oneStream ? 0 : LZMA_CONCATENATED); break;
        default: break;
    }
    ready_ = r == LZMA_OK;
    if (!ready_) failure_ = r == LZMA_MEM_ERROR ? ScanFailure::OutOfMemory : ScanFailure::UnsupportedArchive;
}

LzmaSource::~LzmaSource() { lzma_end(&stream_); }

bool LzmaSource::chargeUse() {
    const std::uint64_t touched = std::min(lzma_memusage(&stream_), kBaseUse + produced_);
    if (touched <= memory_.bytes()) return true;
    return memory_.growTo(std::min(lzma_memusage(&stream_), touched + kChargeStep)) || memory_.growTo(touched);
}

ssize_t LzmaSource::read(const unsigned char** block) {
    if (!ready_) return -1;
    if (pending_ != ScanFailure::None) return fail(pending_);
    if (ended_) return 0;
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    ScanFailure broke = ScanFailure::None;
    while (stream_.avail_out == out_.size()) {
        // liblzma is given what lies ahead, and takes what it decodes; with
        // nothing ahead, the input has ended.
        const std::size_t here = in_.ahead(1);
        if (here == 0 && in_.failed()) {
            broke = in_.failure();
            break;
        }
        stream_.next_in = in_.data();
        stream_.avail_in = here;
        const lzma_ret r = lzma_code(&stream_, here == 0 ? LZMA_FINISH : LZMA_RUN);
        in_.consume(here - stream_.avail_in);
        if (r == LZMA_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR) return fail(ScanFailure::OutOfMemory);
        // Properties liblzma does not decode (an lzma header of lc + lp
        // above 4 is a format error to it): a stream 7z reads.
        if (r == LZMA_OPTIONS_ERROR || (r == LZMA_FORMAT_ERROR && kind_ == Kind::Lzma)) {
            broke = ScanFailure::UnsupportedArchive;
            break;
        }
        // Bad data, or the stream ends before its end (LZMA_BUF_ERROR).
        if (r != LZMA_OK) {
            broke = ScanFailure::DamagedArchive;
            break;
        }
    }
    const std::size_t made = out_.size() - stream_.avail_out;
    produced_ += made;
    if (!chargeUse()) return fail(ScanFailure::OutOfMemory);
    if (broke != ScanFailure::None) {
        // What was decoded before the failure is handed over first, as
        // xzcat writes it.
        if (made == 0) return fail(broke);
        pending_ = broke;
    }
    *block = out_.data();
    return static_cast<ssize_t>(made);
}

// An xz stream's blocks are decoded as tasks on the pool, unless the file
// is read alone; an lzma stream of more literal bits than liblzma takes is
// decoded here, as 7z does.
std::unique_ptr<Source> openLzma(const ReaderInput& in) {
    const Kind kind = in.format.kind;
    if (kind == Kind::Xz && in.width > 1) {
        return std::make_unique<XzBlocksSource>(in.source, in.memory, *in.work.helping.pool, in.width, &in.work.count);
    }
    if (kind == Kind::Lzma && in.headSize > 0 && in.head[0] % 9 + in.head[0] / 9 % 5 > 4) {
        return std::make_unique<LzmaWideSource>(in.source, in.memory);
    }
    return std::make_unique<LzmaSource>(in.source, kind, in.memory, in.inside);
}

}  // namespace vorlane::unpack
