// A file of a file system whose bytes lie as they are in the image, in
// pieces: where each piece is, and its bytes read from there in order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "unpack/core/place.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class PlacesSource : public Source {
public:
    // The pieces are those of the image at `base` in the file `fd`.
    PlacesSource(int fd, std::uint64_t base, const std::vector<Place>& places,
                 std::atomic<std::uint64_t>* counted = nullptr);
    ssize_t read(const unsigned char** block) override;
    bool drained() const override { return piece_ >= places_.size(); }
    // Up to `size` of the file's bytes from `offset` on; how many there
    // were, or -1 with the reason in failure().
    ssize_t readAt(std::uint64_t offset, unsigned char* into, std::size_t size);

private:
    int fd_;
    std::uint64_t base_;
    const std::vector<Place>& places_;
    std::size_t piece_ = 0;
    std::uint64_t inPiece_ = 0;
    Block buffer_;
    std::atomic<std::uint64_t>* counted_;
};

}  // namespace vorlane::unpack
