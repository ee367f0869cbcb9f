/*
 * Chains CRC-32 through ISA-L: start with zero, pass each result on.
 */
#include "unpack/core/crc32.h"

#include <isa-l/crc.h>

namespace vorlane::unpack {

std::uint32_t crc32Of(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    return crc32_gzip_refl(crc, data, size);
}

}  // namespace vorlane::unpack
