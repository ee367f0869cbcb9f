// How a disk, a file system or a container of one is told from its first
// bytes, and what reading one takes: the bids and the memory of the format
// table's rows for partition tables, file systems and virtual disks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unpack/core/formats.h"

namespace vorlane::unpack {

// The bids of the disk image formats whose marks the first `size` bytes
// hold: at least the first 4 KiB, or the whole of a shorter stream.
void bidImages(const unsigned char* head, std::size_t size, Bids& bids);

// A UDF volume's first descriptor, where ISO 9660's would be.
bool isUdfDescriptor(const unsigned char* six);

// The memory a reader takes for a file system's own tables, from its
// boot sector or superblock in `head`, within `budget`.
std::uint64_t fatMemory(const unsigned char* head, std::size_t size, std::uint64_t budget);
std::uint64_t ntfsMemory(const unsigned char* head, std::size_t size, std::uint64_t budget);
std::uint64_t extMemory(const unsigned char* head, std::size_t size, std::uint64_t budget);
std::uint64_t squashfsMemory(const unsigned char* head, std::size_t size, std::uint64_t budget);
std::uint64_t sleuthMemory(const unsigned char* head, std::size_t size, std::uint64_t budget);

}  // namespace vorlane::unpack
