// Bytes at any place of an image, for readers that ask for them by their
// offset: read from a Source that seeks, the block it gave last kept for
// the next request, which mostly follows on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "unpack/core/source.h"

namespace vorlane::unpack {

class ImageBytes {
public:
    ImageBytes(Source& input, std::uint64_t size) : input_(input), size_(size) {}
    // Up to `size` bytes at `offset`: how many there were, fewer past the
    // image's end, or -1 when they could not be read.
    ssize_t readAt(std::uint64_t offset, void* into, std::size_t size);
    std::uint64_t size() const { return size_; }
    ScanFailure failure() const { return input_.failure(); }

private:
    Source& input_;
    std::uint64_t size_;
    const unsigned char* block_ = nullptr;
    std::size_t blockSize_ = 0;
    std::uint64_t blockAt_ = 0;
};

}  // namespace vorlane::unpack
