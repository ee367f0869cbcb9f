#include "unpack/lzma_source.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// The decoder's tables and buffers beside its dictionary, held from the start.
constexpr std::uint64_t kBaseUse = MiB;
// Charged ahead of the output, so the budget is not asked at every block.
constexpr std::uint64_t kChargeStep = 4 * MiB;
// Threads get at most this much in all, so that a run stays within 512 MiB.
constexpr std::uint64_t kMostForThreads = 448 * MiB;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The dictionary of the first block of an xz stream, from its header in
// `head`; 0 when it cannot be told.
std::uint64_t firstBlockDictionary(const unsigned char* head, std::size_t size) {
    constexpr std::size_t kStreamHeader = 12;
    if (head == nullptr || size <= kStreamHeader || head[kStreamHeader] == 0) return 0;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = static_cast<lzma_check>(head[7] & 0x0F);
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(head[kStreamHeader]);
    if (size < kStreamHeader + block.header_size || lzma_block_header_decode(&block, nullptr, head + kStreamHeader) != LZMA_OK) {
        return 0;
    }
    std::uint64_t dictionary = 0;
    for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f) {
        if (f->id == LZMA_FILTER_LZMA2 && f->options != nullptr) {
            dictionary = static_cast<const lzma_options_lzma*>(f->options)->dict_size;
        }
        std::free(f->options);
    }
    return dictionary;
}

}  // namespace

LzmaSource::LzmaSource(Source& upstream, Kind kind, MemoryChain& chain, unsigned threads, const unsigned char* head,
                       std::size_t headSize)
    : upstream_(upstream), memory_(chain), out_(64 << 10) {
    if (!memory_.growTo(kBaseUse)) {
        failure_ = ScanFailure::OutOfMemory;
        return;
    }
    if (kind == Kind::Xz && threads > 1 && startThreaded(threads, head, headSize)) {
        ready_ = true;
        return;
    }
    // No limit of liblzma's own: the budget is charged as the decoder
    // writes, which is what it really takes.
    lzma_ret r = LZMA_PROG_ERROR;
    switch (kind) {
        case Kind::Xz: r = lzma_stream_decoder(&stream_, kNoLimit, LZMA_CONCATENATED); break;
        case Kind::Lzma: r = lzma_alone_decoder(&stream_, kNoLimit); break;
        case Kind::Lzip: r = lzma_lzip_decoder(&stream_, kNoLimit, LZMA_CONCATENATED); break;
        default: break;
    }
    ready_ = r == LZMA_OK;
    if (!ready_) failure_ = r == LZMA_MEM_ERROR ? ScanFailure::OutOfMemory : ScanFailure::UnsupportedArchive;
}

// Side by side only when at least two blocks' dictionaries fit in what the
// budget can spare now; otherwise one thread decodes, charged as it goes.
bool LzmaSource::startThreaded(unsigned threads, const unsigned char* head, std::size_t headSize) {
    const std::uint64_t dictionary = firstBlockDictionary(head, headSize);
    const std::uint64_t share = std::min(memory_.chain().budget().total() / 2, kMostForThreads);
    // Each thread holds its block's dictionary, and its block in and out.
    if (dictionary == 0 || 2 * (3 * dictionary + kBaseUse) > share || !memory_.growTo(kBaseUse + share)) return false;
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = threads;
    mt.timeout = 0;
    mt.memlimit_threading = share;
    mt.memlimit_stop = share;
    if (lzma_stream_decoder_mt(&stream_, &mt) != LZMA_OK) {
        lzma_end(&stream_);
        stream_ = LZMA_STREAM_INIT;
        memory_.growTo(kBaseUse);
        return false;
    }
    threaded_ = true;
    limit_ = share;
    return true;
}

LzmaSource::~LzmaSource() { lzma_end(&stream_); }

bool LzmaSource::chargeUse() {
    if (threaded_) return true;  // held whole from the start
    const std::uint64_t touched = std::min(lzma_memusage(&stream_), kBaseUse + produced_);
    if (touched <= memory_.bytes()) return true;
    return memory_.growTo(std::min(lzma_memusage(&stream_), touched + kChargeStep)) || memory_.growTo(touched);
}

ssize_t LzmaSource::read(const unsigned char** block) {
    if (!ready_) return -1;
    if (ended_) return 0;
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    while (stream_.avail_out == out_.size()) {
        if (stream_.avail_in == 0 && !inputEnded_) {
            const unsigned char* in = nullptr;
            const ssize_t got = upstream_.read(&in);
            if (got < 0) return fail(upstream_.failure());
            if (got == 0) inputEnded_ = true;
            stream_.next_in = in;
            stream_.avail_in = static_cast<std::size_t>(got);
        }
        const lzma_ret r = lzma_code(&stream_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
        if (r == LZMA_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r == LZMA_MEMLIMIT_ERROR && threaded_) {
            // A block needs more than the threads were given: it is decoded
            // on one thread with a limit twice as high, while the budget
            // can give it; the limit only grows, so this ends.
            const std::uint64_t wanted = std::min(2 * limit_, memory_.chain().budget().total());
            if (wanted <= limit_ || !memory_.growTo(kBaseUse + wanted)) return fail(ScanFailure::OutOfMemory);
            if (lzma_memlimit_set(&stream_, wanted) != LZMA_OK) return fail(ScanFailure::OutOfMemory);
            limit_ = wanted;
            continue;
        }
        if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR) return fail(ScanFailure::OutOfMemory);
        if (r == LZMA_OPTIONS_ERROR) return fail(ScanFailure::UnsupportedArchive);
        // Bad data, or the stream ends before its end (LZMA_BUF_ERROR).
        if (r != LZMA_OK) return fail(ScanFailure::DamagedArchive);
    }
    const std::size_t made = out_.size() - stream_.avail_out;
    produced_ += made;
    if (!chargeUse()) return fail(ScanFailure::OutOfMemory);
    *block = out_.data();
    return static_cast<ssize_t>(made);
}

}  // namespace vorlane::unpack
