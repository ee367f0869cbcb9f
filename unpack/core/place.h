// Where a piece of a file lies in the image that holds it, as it is there:
// a file system's file is its pieces, in order.
#pragma once

#include <cstdint>

namespace vorlane::unpack {

struct Place {
    std::uint64_t at = 0, length = 0;  // in the image
};

}  // namespace vorlane::unpack
