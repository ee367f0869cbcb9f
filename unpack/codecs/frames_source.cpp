#include "unpack/codecs/frames_source.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "unpack/core/bytes.h"

namespace vorlane::unpack {

bool PastSkippableFrames::refill() {
    if (at_ < size_) return true;
    if (ended_) return false;
    const ssize_t got = upstream_.read(&block_);
    if (got < 0) {
        fail(upstream_.failure());
        ended_ = true;
        return false;
    }
    at_ = 0;
    size_ = static_cast<std::size_t>(got);
    ended_ = got == 0;
    return got > 0;
}

bool PastSkippableFrames::gather(std::size_t n) {
    while (n > 0 && refill()) {
        const std::size_t k = std::min(n, size_ - at_);
        std::memcpy(head_ + headSize_, block_ + at_, k);
        headSize_ += k;
        at_ += k;
        n -= k;
    }
    return n == 0;
}

bool PastSkippableFrames::skip(std::uint64_t n) {
    const std::uint64_t inBlock = std::min<std::uint64_t>(n, size_ - at_);
    at_ += static_cast<std::size_t>(inBlock);
    n -= inBlock;
    // The skipped bytes were scanned as the stream's own: a file or a spool
    // is seeked past them.
    if (n > 0 && upstream_.seekable()) {
        const std::int64_t here = upstream_.seek(0, SEEK_CUR);
        const std::int64_t end = here < 0 ? -1 : upstream_.seek(0, SEEK_END);
        if (here >= 0 && end >= here) {
            const std::uint64_t left = static_cast<std::uint64_t>(end - here);
            upstream_.seek(here + static_cast<std::int64_t>(std::min(n, left)), SEEK_SET);
            return n <= left;
        }
        if (here >= 0) upstream_.seek(here, SEEK_SET);
    }
    while (n > 0 && refill()) {
        const std::uint64_t k = std::min<std::uint64_t>(n, size_ - at_);
        at_ += static_cast<std::size_t>(k);
        n -= k;
    }
    return n == 0;
}

Kind PastSkippableFrames::open() {
    for (;;) {
        headSize_ = 0;
        if (!gather(8)) break;
        if (!isSkippableFrame(head_, headSize_)) {
            gather(kFrameHeadBytes - headSize_);
            return firstFrameKind(head_, headSize_);
        }
        if (!skip(le32(head_ + 4))) break;
    }
    // Not four bytes of a frame, nor the whole of a skippable one: none
    // follows. (Fewer than four bytes are neither format's frame.)
    if (headSize_ >= 4) return firstFrameKind(head_, headSize_);
    return Kind::Plain;
}

ssize_t PastSkippableFrames::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (!headServed_) {
        headServed_ = true;
        if (headSize_ > 0) {
            *block = head_;
            return static_cast<ssize_t>(headSize_);
        }
    }
    if (at_ < size_) {
        *block = block_ + at_;
        const std::size_t n = size_ - at_;
        at_ = size_;
        return static_cast<ssize_t>(n);
    }
    if (ended_) return 0;
    const ssize_t got = upstream_.read(block);
    if (got < 0) return fail(upstream_.failure());
    if (got == 0) ended_ = true;
    return got;
}

}  // namespace vorlane::unpack
