#include "unpack/images/image_formats.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "unpack/core/bytes.h"
#include "unpack/images/partitions.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// What The Sleuth Kit takes to read any file system: its image cache of
// 2 MiB, the walk's lists of names, the buffers of a file's bytes.
constexpr std::uint64_t kSleuthBase = 32 * MiB;

bool has(const unsigned char* h, std::size_t n, std::size_t at, std::string_view magic) {
    return n >= at + magic.size() && std::memcmp(h + at, magic.data(), magic.size()) == 0;
}

bool powerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool bootSignature(const unsigned char* h, std::size_t n) { return n >= 512 && h[510] == 0x55 && h[511] == 0xaa; }

// A FAT boot sector: a jump, then a BIOS parameter block whose fields can
// be, as Linux's and mtools' readers check them.
bool isFat(const unsigned char* h, std::size_t n) {
    if (!bootSignature(h, n) || !((h[0] == 0xeb && h[2] == 0x90) || h[0] == 0xe9)) return false;
    const std::uint16_t bytesPerSector = le16(h + 11);
    const std::uint16_t reserved = le16(h + 14);
    const std::uint32_t sectors = le16(h + 19) != 0 ? le16(h + 19) : le32(h + 32);
    const std::uint32_t perFat = le16(h + 22) != 0 ? le16(h + 22) : le32(h + 36);
    return bytesPerSector >= 512 && bytesPerSector <= 4096 && powerOfTwo(bytesPerSector) && powerOfTwo(h[13]) &&
           reserved != 0 && (h[16] == 1 || h[16] == 2) && (h[21] >= 0xf8 || h[21] == 0xf0) && sectors != 0 && perFat != 0;
}

bool isExt(const unsigned char* h, std::size_t n) {
    return n >= 1084 && le16(h + 1080) == 0xef53 && le32(h + 1024 + 24) <= 6 && le32(h + 1024) != 0;
}

// The containers of virtual machines' disks whose blocks are mapped, each
// by its header's fields: a dynamic or differencing VHD (its footer's copy
// at the start, its checksum right), VHDX, VMDK's sparse extent, qcow and
// VirtualBox's VDI.
bool isMappedDisk(const unsigned char* h, std::size_t n) {
    using namespace std::string_view_literals;
    if (has(h, n, 0, "conectix"sv) && n >= 512 && be32(h + 12) == 0x00010000) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 64 && i < 68) ? 0 : h[i];
        const std::uint32_t type = be32(h + 60);
        return ~sum == be32(h + 64) && (type == 3 || type == 4);
    }
    if (has(h, n, 0, "KDMV"sv) && n >= 8) return le32(h + 4) >= 1 && le32(h + 4) <= 3;
    if (has(h, n, 0, "QFI\xfb"sv) && n >= 8) return be32(h + 4) >= 1 && be32(h + 4) <= 3;
    return has(h, n, 0, "vhdxfile"sv) || has(h, n, 64, "\x7f\x10\xda\xbe"sv);
}

// APFS's container superblock, with a block size it can have.
bool isApfs(const unsigned char* h, std::size_t n) {
    using namespace std::string_view_literals;
    return has(h, n, 32, "NXSB"sv) && n >= 40 && le32(h + 36) >= 4096 && le32(h + 36) <= 65536 && powerOfTwo(le32(h + 36));
}

}  // namespace

bool isUdfDescriptor(const unsigned char* six) { return six[0] == 0 && std::memcmp(six + 1, "BEA01", 5) == 0; }

void bidImages(const unsigned char* h, std::size_t n, Bids& bids) {
    using namespace std::string_view_literals;
    // Encrypted volumes: nothing in them can be read without a key.
    if (has(h, n, 0, "LUKS\xba\xbe"sv) || has(h, n, 3, "-FVE-FS-"sv)) {
        bids.add(Kind::Encrypted);
        return;
    }
    const bool ntfs = bootSignature(h, n) && has(h, n, 3, "NTFS    "sv);
    const bool exfat = bootSignature(h, n) && has(h, n, 3, "EXFAT   "sv);
    const bool fat = !ntfs && !exfat && isFat(h, n);
    if (isGpt(h, n)) bids.add(Kind::Gpt);
    else if (!fat && !ntfs && !exfat && isMbr(h, n)) bids.add(Kind::Mbr);
    if (fat) bids.add(Kind::Fat);
    if (exfat) bids.add(Kind::ExFat);
    if (ntfs) bids.add(Kind::Ntfs);
    if (isExt(h, n)) bids.add(Kind::Ext);
    if ((has(h, n, 1024, "H+\0\x04"sv) || has(h, n, 1024, "HX\0\x05"sv))) bids.add(Kind::Hfs);
    if (has(h, n, 0, "hsqs"sv) && n >= 30 && le16(h + 28) == 4) bids.add(Kind::Squashfs);
    // What no reader here takes: APFS, squashfs of old or big-endian
    // form, and virtual machines' disks whose blocks are mapped (a fixed
    // VHD is the disk's bytes as they are, its footer at the end).
    if (isApfs(h, n) || has(h, n, 0, "sqsh"sv) || (has(h, n, 0, "hsqs"sv) && !bids.has(Kind::Squashfs)) ||
        isMappedDisk(h, n)) {
        bids.add(Kind::UnreadImage);
    }
}

std::uint64_t sleuthMemory(const unsigned char*, std::size_t, std::uint64_t budget) { return std::min(budget, kSleuthBase); }

// The file allocation table, which the walk reads a cluster chain at a time.
std::uint64_t fatMemory(const unsigned char* h, std::size_t n, std::uint64_t budget) {
    std::uint64_t table = 0;
    if (h != nullptr && n >= 512) {
        const std::uint32_t perFat = le16(h + 22) != 0 ? le16(h + 22) : le32(h + 36);
        table = std::uint64_t{perFat} * le16(h + 11);
    }
    return std::min(budget, kSleuthBase + table);
}

// NTFS's master file table, whose records the walk maps to their
// directories: about one record for every 4 KiB of the volume at most,
// and some bytes for each.
std::uint64_t ntfsMemory(const unsigned char* h, std::size_t n, std::uint64_t budget) {
    std::uint64_t records = 0;
    if (h != nullptr && n >= 512) records = le64(h + 40) * le16(h + 11) / 4096;
    return std::min(budget, kSleuthBase + records * 64);
}

// The group descriptors of ext2/3/4, read for every inode looked up.
std::uint64_t extMemory(const unsigned char* h, std::size_t n, std::uint64_t budget) {
    std::uint64_t groups = 0;
    if (h != nullptr && n >= 1084) {
        const std::uint32_t perGroup = le32(h + 1024 + 32);
        if (perGroup != 0) groups = le32(h + 1024 + 4) / perGroup + 1;
    }
    return std::min(budget, kSleuthBase + groups * 64);
}

// squashfs' blocks, a data block and a fragment block held at a time,
// its fragment and id tables, and the walk's lists.
std::uint64_t squashfsMemory(const unsigned char* h, std::size_t n, std::uint64_t budget) {
    std::uint64_t tables = 0;
    if (h != nullptr && n >= 96) tables = std::uint64_t{le32(h + 12)} * 4 + std::uint64_t{le32(h + 16)} * 16;
    return std::min(budget, 16 * MiB + tables);
}

}  // namespace vorlane::unpack
