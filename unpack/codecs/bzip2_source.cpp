#include "unpack/codecs/bzip2_source.h"

#include <vector>

#include "unpack/codecs/bzip2_bits.h"

namespace vorlane::unpack {

Bzip2Source::Bzip2Source(Source& upstream) : upstream_(upstream), out_(256 << 10) {
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    if (!ready_) failure_ = ScanFailure::OutOfMemory;
}

Bzip2Source::~Bzip2Source() {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
}

bool Bzip2Source::refill() {
    const unsigned char* in = nullptr;
    const ssize_t got = upstream_.read(&in);
    if (got < 0) {
        fail(upstream_.failure());
        return false;
    }
    inputEnded_ = got == 0;
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream_.avail_in = static_cast<unsigned>(got);
    return true;
}

// The input left is gathered into joined_ until it holds `n` bytes or the
// input ends: upstream's block is valid only until the next read.
bool Bzip2Source::lookAhead(unsigned n) {
    while (stream_.avail_in < n && !inputEnded_) {
        if (stream_.avail_in == 0) {
            if (!refill()) return false;
            continue;
        }
        std::vector<char> joined(stream_.next_in, stream_.next_in + stream_.avail_in);
        if (!refill()) return false;
        joined.insert(joined.end(), stream_.next_in, stream_.next_in + stream_.avail_in);
        joined_ = std::move(joined);
        stream_.next_in = joined_.data();
        stream_.avail_in = static_cast<unsigned>(joined_.size());
    }
    return true;
}

ssize_t Bzip2Source::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (failNext_ != ScanFailure::None) return fail(failNext_);
    if (ended_) return 0;
    stream_.next_out = reinterpret_cast<char*>(out_.data());
    stream_.avail_out = static_cast<unsigned>(out_.size());
    while (stream_.avail_out == out_.size()) {
        if (stream_.avail_in == 0 && !inputEnded_) {
            if (!refill()) return -1;
        }
        const int r = BZ2_bzDecompress(&stream_);
        if (r == BZ_STREAM_END) {
            // Another stream follows only when the next bytes start one;
            // whatever else comes after the last is not part of it, as
            // bzip2 itself takes it. Those bytes may lie in more than one
            // of upstream's blocks.
            if (!lookAhead(4)) return -1;
            const bzip2::AfterStream after =
                bzip2::afterStream(reinterpret_cast<const unsigned char*>(stream_.next_in), stream_.avail_in);
            if (after != bzip2::AfterStream::Stream) {
                ended_ = true;
                if (after == bzip2::AfterStream::Cut) {
                    // The first bytes of a stream, then the input ends.
                    failNext_ = ScanFailure::DamagedArchive;
                    if (stream_.avail_out == out_.size()) return fail(failNext_);
                }
                break;
            }
            char* next = stream_.next_in;
            const unsigned left = stream_.avail_in;
            char* out = stream_.next_out;
            const unsigned room = stream_.avail_out;
            BZ2_bzDecompressEnd(&stream_);
            stream_ = bz_stream{};
            ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
            if (!ready_) return fail(ScanFailure::OutOfMemory);
            stream_.next_in = next;
            stream_.avail_in = left;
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
        if (stream_.avail_in == 0 && inputEnded_ && stream_.avail_out == out_.size()) return fail(ScanFailure::DamagedArchive);
    }
    *block = out_.data();
    return static_cast<ssize_t>(out_.size() - stream_.avail_out);
}

}  // namespace vorlane::unpack
