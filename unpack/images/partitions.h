// Partition tables as a disk's first sectors hold them: an MBR, with the
// logical partitions of its extended ones, and GPT. Only the table is read
// here; each partition is then read like any member, by its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorlane::unpack {

inline constexpr std::uint64_t kSectorSize = 512;

struct Partition {
    // p1 to p4 for an MBR's four entries, p5 on for its logical partitions
    // (as Linux numbers them), pN for GPT's N-th entry, or its name.
    std::string name;
    std::uint64_t begin = 0, length = 0;  // in bytes
    // Lies in a partition before it, or past the disk's end: not read, a
    // failure.
    bool damaged = false;
    // Runs past the disk's end: what the disk holds of it is read, but it
    // is not whole, a failure.
    bool cut = false;
};

// Up to `size` bytes at `offset` into `into`: how many there were, fewer at
// the end of the disk, or -1 when they could not be read.
using ReadAt = std::function<long(std::uint64_t offset, std::size_t size, unsigned char* into)>;

enum class TableRead {
    Read,
    NotOne,   // the bytes are no table of the kind: nothing to read
    Damaged,  // a table, but one that cannot be read (GPT's checks fail)
    Failed,   // reading the disk failed
};

// An MBR at the disk's start, whose 4 entries hold a partition or none.
bool isMbr(const unsigned char* sector, std::size_t size);
// GPT's header, after its protective MBR.
bool isGpt(const unsigned char* head, std::size_t size);

// The partitions of the disk of `size` bytes, in table order.
TableRead readMbr(std::uint64_t size, const ReadAt& read, std::vector<Partition>& out);
TableRead readGpt(std::uint64_t size, const ReadAt& read, std::vector<Partition>& out);

}  // namespace vorlane::unpack
