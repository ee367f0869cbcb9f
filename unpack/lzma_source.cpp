#include "unpack/lzma_source.h"

#include <algorithm>

namespace vorlane::unpack {

LzmaSource::LzmaSource(Source& upstream, Kind kind, bool othersHeld, unsigned threads)
    : upstream_(upstream), othersHeld_(othersHeld), out_(64 << 10) {
    // A limit of one byte makes the decoder say what it needs before it
    // takes any of it.
    lzma_ret r = LZMA_PROG_ERROR;
    // Threads need memory of their own: only as much as can be had now,
    // at most half the budget and 448 MiB, so that the whole process stays
    // within 512 MiB; with none to spare, one thread decodes.
    std::uint64_t forThreads = 0;
    if (kind == Kind::Xz && threads > 1) {
        forThreads = std::min<std::uint64_t>(memoryBudget().total() / 2, std::uint64_t{448} << 20);
        if (!memory_.growTo(forThreads, true)) forThreads = 0;
    }
    switch (kind) {
        case Kind::Xz:
            if (forThreads > 0) {
                lzma_mt mt{};
                mt.flags = LZMA_CONCATENATED;
                mt.threads = threads;
                mt.timeout = 0;
                mt.memlimit_threading = forThreads;
                mt.memlimit_stop = forThreads;
                r = lzma_stream_decoder_mt(&stream_, &mt);
            } else {
                r = lzma_stream_decoder(&stream_, 1, LZMA_CONCATENATED);
            }
            break;
        case Kind::Lzma: r = lzma_alone_decoder(&stream_, 1); break;
        case Kind::Lzip: r = lzma_lzip_decoder(&stream_, 1, LZMA_CONCATENATED); break;
        default: break;
    }
    ready_ = r == LZMA_OK;
    if (!ready_) failure_ = r == LZMA_MEM_ERROR ? ScanFailure::OutOfMemory : ScanFailure::UnsupportedArchive;
}

LzmaSource::~LzmaSource() { lzma_end(&stream_); }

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
        if (r == LZMA_MEMLIMIT_ERROR) {
            const std::uint64_t need = lzma_memusage(&stream_);
            if (!memory_.growTo(need, othersHeld_) || lzma_memlimit_set(&stream_, need) != LZMA_OK) {
                return fail(ScanFailure::OutOfMemory);
            }
            continue;
        }
        if (r == LZMA_MEM_ERROR) return fail(ScanFailure::OutOfMemory);
        if (r == LZMA_OPTIONS_ERROR) return fail(ScanFailure::UnsupportedArchive);
        // Bad data, or the stream ends before its end (LZMA_BUF_ERROR).
        if (r != LZMA_OK) return fail(ScanFailure::DamagedArchive);
    }
    *block = out_.data();
    const std::size_t made = out_.size() - stream_.avail_out;
    produced_ += made;
    return static_cast<ssize_t>(made);
}

}  // namespace vorlane::unpack
