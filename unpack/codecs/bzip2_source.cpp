#include "unpack/codecs/bzip2_source.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "unpack/codecs/bzip2_bits.h"
#include "unpack/codecs/bzip2_blocks_source.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {

Bzip2Source::Bzip2Source(Source& upstream) : in_(upstream), out_(256 << 10) {
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    if (!ready_) failure_ = ScanFailure::OutOfMemory;
}

Bzip2Source::~Bzip2Source() {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
}

ssize_t Bzip2Source::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (failNext_ != ScanFailure::None) return fail(failNext_);
    if (ended_) return 0;
    stream_.next_out = reinterpret_cast<char*>(out_.data());
    stream_.avail_out = static_cast<unsigned>(out_.size());
    while (stream_.avail_out == out_.size()) {
        // libbz2 is given what lies ahead, and takes what it decodes.
        const std::size_t here = in_.ahead(1);
        if (here == 0 && in_.failed()) return fail(in_.failure());
        const auto given = static_cast<unsigned>(std::min<std::size_t>(here, UINT_MAX));
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
        stream_.avail_in = given;
        const int r = BZ2_bzDecompress(&stream_);
        in_.consume(given - stream_.avail_in);
        if (r == BZ_STREAM_END) {
            // Another stream follows only when the next bytes start one;
            // whatever else comes after the last is not part of it, as
            // bzip2 itself takes it. Those bytes may lie in more than one
            // of upstream's blocks.
            const std::size_t next = in_.ahead(4);
            if (next < 4 && in_.failed()) return fail(in_.failure());
            const bzip2::AfterStream after = bzip2::afterStream(in_.data(), next);
            if (after != bzip2::AfterStream::Stream) {
                ended_ = true;
                if (after == bzip2::AfterStream::Cut) {
                    // The first bytes of a stream, then the input ends.
                    failNext_ = ScanFailure::DamagedArchive;
                    if (stream_.avail_out == out_.size()) return fail(failNext_);
                }
                break;
            }
            char* out = stream_.next_out;
            const unsigned room = stream_.avail_out;
            BZ2_bzDecompressEnd(&stream_);
            stream_ = bz_stream{};
            ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
            if (!ready_) return fail(ScanFailure::OutOfMemory);
            stream_.next_out = out;
            stream_.avail_out = room;
            continue;
        }
        if (r != BZ_OK) {
            // What libbz2 gave before it found the fault is handed on, as
            // bzcat writes it out; the failure comes next.
            failNext_ = r == BZ_MEM_ERROR ? ScanFailure::OutOfMemory : ScanFailure::DamagedArchive;
            if (stream_.avail_out == out_.size()) return fail(failNext_);
            break;
        }
        // The input ended inside a stream: it is cut short.
        if (here == 0 && stream_.avail_out == out_.size()) return fail(ScanFailure::DamagedArchive);
    }
    *block = out_.data();
    return static_cast<ssize_t>(out_.size() - stream_.avail_out);
}

// Blocks decoded side by side, unless the file is read alone.
std::unique_ptr<Source> openBzip2(const ReaderInput& in) {
    if (in.width > 1) {
        return std::make_unique<Bzip2BlocksSource>(in.source, in.memory, *in.work.helping.pool, in.width, &in.work.count);
    }
    return std::make_unique<Bzip2Source>(in.source);
}

}  // namespace vorlane::unpack
