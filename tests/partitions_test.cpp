// Partition tables no tool writes, made byte by byte: an extended chain
// that points back, partitions that overlap or run past the disk's end, a
// GPT whose first header is damaged. What sfdisk writes is read in the
// images test, through vorlane-scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "unpack/core/crc32.h"
#include "unpack/images/partitions.h"

namespace vorlane::unpack {
namespace {

// The tests build small disk images in memory from 512-byte sectors and check what the partition
// table readers make of them. Images start zeroed and get only the table fields a case needs, so
// whatever is not written reads as zero. The table readers fetch the bytes through a callback over
// the image, and the partitions they return are compared in order with a list given in sectors.
// The boot sector check takes the bytes directly instead.
constexpr std::size_t S = 512;

// Stores the low byte first whatever the host's byte order, so 0x00010000 becomes 00 00 01 00. The
// vector must already reach past at + 3, as indexing neither checks nor grows it.
void put32(std::vector<unsigned char>& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(std::vector<unsigned char>& d, std::size_t at, std::uint64_t v) {
    put32(d, at, static_cast<std::uint32_t>(v));
    put32(d, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// An MBR-style entry `slot` of the boot record at sector `record`.
void entry(std::vector<unsigned char>& d, std::size_t record, int slot, unsigned char type, std::uint32_t start,
           std::uint32_t count) {
    // The table begins at byte 446 of its sector with 16 bytes an entry: slot 1 of record 32 lies
    // at 16384 + 446 + 16 = 16846.
    const std::size_t at = record * S + 446 + 16 * static_cast<std::size_t>(slot);
    d[at + 4] = type;
    put32(d, at + 8, start);
    put32(d, at + 12, count);
    d[record * S + 510] = 0x55;
    d[record * S + 511] = 0xaa;
}

ReadAt reader(const std::vector<unsigned char>& d) {
    // The vector is held by reference: it must outlive the callback, and later changes to the
    // image show up in later reads.
    return [&d](std::uint64_t at, std::size_t n, unsigned char* into) -> long {
        // Must come before the subtraction below, which would wrap for an offset past the end.
        if (at >= d.size()) return 0;
        n = std::min<std::size_t>(n, d.size() - at);
        std::memcpy(into, d.data() + at, n);
        return static_cast<long>(n);
    };
}

struct Expected {
    std::string name;
    std::uint64_t beginSector, sectors;
    bool damaged, cut;
};

void expectParts(const std::vector<Partition>& got, const std::vector<Expected>& want) {
    // Stops here on a length mismatch, so the loop cannot index past the end of got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].damaged, want[i].damaged) << i;
        // For a damaged partition only name and flag count; the zeros in the expected rows are not
        // compared.
        if (want[i].damaged) continue;
        EXPECT_EQ(got[i].begin, want[i].beginSector * S) << i;
        EXPECT_EQ(got[i].length, want[i].sectors * S) << i;
        EXPECT_EQ(got[i].cut, want[i].cut) << i;
    }
}

struct MbrCase {
    const char* label;
    void (*make)(std::vector<unsigned char>&);
    std::vector<Expected> want;
};

const MbrCase kMbrCases[] = {
    {"two logical partitions after two primary ones",
     [](std::vector<unsigned char>& d) {
         entry(d, 0, 0, 0x83, 8, 16);
         entry(d, 0, 1, 0x05, 32, 64);
         entry(d, 32, 0, 0x83, 2, 10);
         // A link counts from the start of the outer extended partition, 32 + 20 = 52, while a
         // logical partition counts from its own record: 32 + 2 = 34 and 52 + 2 = 54.
         entry(d, 32, 1, 0x05, 20, 30);
         entry(d, 52, 0, 0x0c, 2, 8);
     },
     {{"p1", 8, 16, false, false}, {"p5", 34, 10, false, false}, {"p6", 54, 8, false, false}}},
    {"an extended chain that points back ends",
     [](std::vector<unsigned char>& d) {
         entry(d, 0, 0, 0x05, 32, 64);
         entry(d, 32, 0, 0x83, 2, 4);
         entry(d, 32, 1, 0x05, 0, 64);  // itself again
     },
     {{"p5", 34, 4, false, false}, {"p6", 0, 0, true, false}}},
    {"a partition inside another is not read",
     [](std::vector<unsigned char>& d) {
         // Covers sectors 8 to 47, so the second entry's 16 to 23 fall wholly inside.
         entry(d, 0, 0, 0x83, 8, 40);
         entry(d, 0, 1, 0x83, 16, 8);
     },
     {{"p1", 8, 40, false, false}, {"p2", 0, 0, true, false}}},
    {"a partition past the disk's end is cut to it, one beyond it not read",
     [](std::vector<unsigned char>& d) {
         // The disk has 128 sectors, which leaves 128 - 100 = 28 of the 1000 claimed.
         entry(d, 0, 0, 0x83, 100, 1000);
         entry(d, 0, 1, 0x83, 5000, 8);
     },
     {{"p1", 100, 28, false, true}, {"p2", 0, 0, true, false}}},
};

TEST(Partitions, MbrTablesAsLinuxReadsThem) {
    for (const MbrCase& c : kMbrCases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> disk(128 * S);
        c.make(disk);
        std::vector<Partition> parts;
        ASSERT_EQ(readMbr(disk.size(), reader(disk), parts), TableRead::Read);
        expectParts(parts, c.want);
    }
}

TEST(Partitions, BootSectorsAndProtectiveEntriesAreNoMbr) {
    std::vector<unsigned char> disk(64 * S);
    entry(disk, 0, 0, 0xee, 1, 63);
    EXPECT_FALSE(isMbr(disk.data(), disk.size()));
    // Overwrites the protective entry with an ordinary one, so that the flag byte set next is the
    // only reason left to refuse the sector.
    entry(disk, 0, 0, 0x83, 8, 8);
    disk[446] = 0x29;  // a boot flag no table has: boot code there
    EXPECT_FALSE(isMbr(disk.data(), disk.size()));
}

// A GPT disk of 128 sectors: its header at `headerAt`, pointing at entries
// at `entriesAt`, with one partition named in UTF-16.
void gpt(std::vector<unsigned char>& d, std::size_t headerAt, std::size_t entriesAt, std::size_t alternate) {
    const std::size_t e = entriesAt * S;
    d[e] = 0xaf;  // any type GUID that is not zero
    put64(d, e + 32, 40);
    // The last sector is inclusive: 40 to 59 makes 20 sectors.
    put64(d, e + 40, 59);
    const char16_t name[] = u"k\u00e4rt";
    for (std::size_t i = 0; i < 4; ++i) {
        d[e + 56 + 2 * i] = static_cast<unsigned char>(name[i]);
        d[e + 57 + 2 * i] = static_cast<unsigned char>(name[i] >> 8);
    }
    const std::size_t h = headerAt * S;
    std::memcpy(&d[h], "EFI PART", 8);
    put32(d, h + 8, 0x00010000);
    put32(d, h + 12, 92);
    put64(d, h + 24, headerAt);
    put64(d, h + 32, alternate);
    put64(d, h + 72, entriesAt);
    put32(d, h + 80, 4);
    put32(d, h + 84, 128);
    // Covers all four entries, the three empty ones too, so the entries must be complete by now.
    put32(d, h + 88, crc32Of(0, &d[e], 4 * 128));
    // The header's CRC is taken with its own field zero, and last, since its 92 bytes include the
    // entries' CRC at 88.
    put32(d, h + 16, 0);
    put32(d, h + 16, crc32Of(0, &d[h], 92));
}

TEST(Partitions, GptFallsBackToItsCopyAtTheEnd) {
    std::vector<unsigned char> disk(128 * S);
    entry(disk, 0, 0, 0xee, 1, 127);
    gpt(disk, 1, 2, 127);
    gpt(disk, 127, 120, 1);
    std::vector<Partition> parts;
    ASSERT_EQ(readGpt(disk.size(), reader(disk), parts), TableRead::Read);
    expectParts(parts, {{"k\xc3\xa4rt", 40, 20, false, false}});
    // Byte 40 lies within the 92 bytes the CRC covers; the entries themselves stay intact.
    disk[S + 40] ^= 1;  // the first header's CRC no longer holds
    // parts still holds the earlier result, so the comparison below also needs the reader to
    // replace it rather than append.
    ASSERT_EQ(readGpt(disk.size(), reader(disk), parts), TableRead::Read);
    expectParts(parts, {{"k\xc3\xa4rt", 40, 20, false, false}});
    disk[127 * S + 40] ^= 1;  // nor its copy's
    EXPECT_EQ(readGpt(disk.size(), reader(disk), parts), TableRead::Damaged);
}

}  // namespace
}  // namespace vorlane::unpack
