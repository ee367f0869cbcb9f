/*
 * Serves reads at any offset by copying from the block last read, and seeks only when the next
 * byte lies outside it.
 */
#include "unpack/images/image_bytes.h"

#include <algorithm>
#include <cstring>

namespace vorlane::unpack {

ssize_t ImageBytes::readAt(std::uint64_t offset, void* into, std::size_t size) {
    if (offset >= size_) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
    unsigned char* out = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        if (block_ != nullptr && at >= blockAt_ && at < blockAt_ + blockSize_) {
            const std::size_t from = static_cast<std::size_t>(at - blockAt_);
            // With a block of 1000 bytes at 4096, 200 bytes asked at 5000 give 96 here; the next
            // round seeks to 5096.
            const std::size_t n = std::min(size - done, blockSize_ - from);
            std::memcpy(out + done, block_ + from, n);
            done += n;
            continue;
        }
        // Forgotten before the seek, so that a failure leaves no old block for a later call to
        // copy from.
        block_ = nullptr;
        if (input_.seek(static_cast<std::int64_t>(at), SEEK_SET) != static_cast<std::int64_t>(at)) return -1;
        const ssize_t got = input_.read(&block_);
        if (got < 0) {
            block_ = nullptr;
            return -1;
        }
        if (got == 0) {
            block_ = nullptr;
            break;
        }
        blockAt_ = at;
        blockSize_ = static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace vorlane::unpack
