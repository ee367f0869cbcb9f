// The CRC-32 of zip, gzip and xz, as the checks of every reader compute it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::unpack {

// The CRC-32 continued from `crc` over [data, data + size).
std::uint32_t crc32Of(std::uint32_t crc, const unsigned char* data, std::size_t size);

}  // namespace vorlane::unpack
