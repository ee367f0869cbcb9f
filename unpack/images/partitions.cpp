#include "unpack/images/partitions.h"

#include <algorithm>
#include <cstring>

#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"

namespace vorlane::unpack {
namespace {

// An MBR's entries: four of 16 bytes, after the boot code.
constexpr std::size_t kEntriesAt = 446;
// Logical partitions followed at most, as Linux's own limit on a disk's.
constexpr std::size_t kMostLogical = 256;
// GPT's entries read at most: the usual 128 of 128 bytes many times over.
constexpr std::uint64_t kMostEntryBytes = 4 << 20;

struct MbrEntry {
    unsigned char status, type;
    std::uint32_t start, count;
    bool used() const { return type != 0 && count != 0; }
    bool extended() const { return type == 0x05 || type == 0x0f || type == 0x85; }
};

MbrEntry entryAt(const unsigned char* sector, int i) {
    const unsigned char* e = sector + kEntriesAt + 16 * i;
    return {e[0], e[4], le32(e + 8), le32(e + 12)};
}

// pN: built a piece at a time, which g++ 12's -Wrestrict takes without a
// false alarm.
std::string numbered(std::size_t n) {
    std::string name("p");
    name += std::to_string(n);
    return name;
}

bool bootSignature(const unsigned char* sector) { return sector[510] == 0x55 && sector[511] == 0xaa; }

bool readSector(const ReadAt& read, std::uint64_t at, unsigned char* sector, TableRead& failed) {
    const long got = read(at, kSectorSize, sector);
    if (got < 0) failed = TableRead::Failed;
    return got == static_cast<long>(kSectorSize);
}

// UTF-16LE, as GPT stores a partition's name, to UTF-8; up to its first
// zero. Unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const unsigned char* p, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = p[2 * i] | std::uint32_t{p[2 * i + 1]} << 8;
        if (c == 0) break;
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
            const std::uint32_t low = p[2 * i + 2] | std::uint32_t{p[2 * i + 3]} << 8;
            if (low >= 0xdc00 && low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            } else {
                c = 0xfffd;
            }
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// A partition that starts past the disk's end, or in the one before it,
// is not read: a table whose partitions overlap packs the same bytes
// several times. One that runs past the end is read as far as it goes.
void markDamage(std::uint64_t size, std::vector<Partition>& parts) {
    std::vector<std::size_t> order(parts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return parts[a].begin < parts[b].begin; });
    std::uint64_t reach = 0;
    for (const std::size_t i : order) {
        Partition& p = parts[i];
        if (p.begin >= size) p.damaged = true;
        if (p.begin < reach) p.damaged = true;
        if (!p.damaged && p.length > size - p.begin) {
            p.length = size - p.begin;
            p.cut = true;
        }
        if (!p.damaged) reach = p.begin + p.length;
    }
}

// The logical partitions of the extended partition at `extended`, each
// described by a boot record of its own; the records are followed only
// forward, so that a chain that points back ends.
void readLogical(std::uint64_t size, const ReadAt& read, std::uint64_t extended, std::uint64_t extendedEnd,
                 std::vector<Partition>& out, TableRead& failed) {
    unsigned char sector[kSectorSize];
    std::uint64_t record = extended;
    for (std::size_t n = 0; n < kMostLogical; ++n) {
        const std::string name = numbered(5 + n);
        if (!readSector(read, record, sector, failed) || !bootSignature(sector)) {
            // The chain is cut: what it would have listed is not seen.
            out.push_back({name, record, size > record ? size - record : 0, true});
            return;
        }
        const MbrEntry logical = entryAt(sector, 0), next = entryAt(sector, 1);
        if (logical.used()) {
            out.push_back({name, record + std::uint64_t{logical.start} * kSectorSize,
                           std::uint64_t{logical.count} * kSectorSize, false});
        }
        if (!next.used() || !next.extended()) return;
        const std::uint64_t following = extended + std::uint64_t{next.start} * kSectorSize;
        if (following <= record || following >= extendedEnd) {
            out.push_back({numbered(6 + n), following, 0, true});
            return;
        }
        record = following;
    }
}

struct GptHeader {
    std::uint64_t self, alternate, entriesAt;
    std::uint32_t count, entrySize, entriesCrc;
};

// The header in `sector`, if its fields and its CRC check out.
bool gptHeader(const unsigned char* sector, GptHeader& h) {
    if (std::memcmp(sector, "EFI PART", 8) != 0) return false;
    const std::uint32_t headerSize = le32(sector + 12);
    if (headerSize < 92 || headerSize > kSectorSize) return false;
    unsigned char copy[kSectorSize];
    std::memcpy(copy, sector, headerSize);
    std::memset(copy + 16, 0, 4);
    if (crc32Of(0, copy, headerSize) != le32(sector + 16)) return false;
    h = {le64(sector + 24), le64(sector + 32), le64(sector + 72), le32(sector + 80), le32(sector + 84), le32(sector + 88)};
    return h.entrySize >= 128 && h.entrySize % 8 == 0 && h.entrySize <= kSectorSize * 8 &&
           std::uint64_t{h.count} * h.entrySize <= kMostEntryBytes;
}

// The entries a checked header lists, if their CRC checks out too.
bool gptEntries(std::uint64_t size, const ReadAt& read, const GptHeader& h, std::vector<unsigned char>& entries,
                TableRead& failed) {
    const std::uint64_t at = h.entriesAt * kSectorSize;
    const std::size_t bytes = std::size_t{h.count} * h.entrySize;
    if (h.entriesAt > size / kSectorSize || bytes > size - at) return false;
    entries.resize(bytes);
    const long got = read(at, bytes, entries.data());
    if (got < 0) failed = TableRead::Failed;
    return got == static_cast<long>(bytes) && crc32Of(0, entries.data(), bytes) == h.entriesCrc;
}

}  // namespace

bool isMbr(const unsigned char* s, std::size_t n) {
    if (n < kSectorSize || !bootSignature(s)) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = entryAt(s, i);
        if (e.status != 0 && e.status != 0x80) return false;
        // GPT's protective entry: the disk is GPT's to read.
        if (e.type == 0xee) return false;
        if (e.used() && e.start == 0) return false;
        any = any || e.used();
    }
    return any;
}

bool isGpt(const unsigned char* h, std::size_t n) {
    return n >= 2 * kSectorSize && bootSignature(h) && std::memcmp(h + kSectorSize, "EFI PART", 8) == 0;
}

TableRead readMbr(std::uint64_t size, const ReadAt& read, std::vector<Partition>& out) {
    out.clear();
    TableRead failed = TableRead::Read;
    unsigned char sector[kSectorSize];
    if (!readSector(read, 0, sector, failed)) return failed == TableRead::Failed ? failed : TableRead::NotOne;
    if (!isMbr(sector, sizeof sector)) return TableRead::NotOne;
    std::vector<MbrEntry> extended;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = entryAt(sector, i);
        if (!e.used()) continue;
        const std::uint64_t begin = std::uint64_t{e.start} * kSectorSize, length = std::uint64_t{e.count} * kSectorSize;
        if (e.extended()) {
            // Only the first extended partition holds logical ones, as
            // Linux reads a table.
            if (extended.empty()) extended.push_back(e);
            continue;
        }
        out.push_back({numbered(i + 1), begin, length, false});
    }
    if (!extended.empty()) {
        const std::uint64_t begin = std::uint64_t{extended[0].start} * kSectorSize;
        readLogical(size, read, begin, begin + std::uint64_t{extended[0].count} * kSectorSize, out, failed);
    }
    if (failed == TableRead::Failed) return failed;
    markDamage(size, out);
    return TableRead::Read;
}

TableRead readGpt(std::uint64_t size, const ReadAt& read, std::vector<Partition>& out) {
    out.clear();
    TableRead failed = TableRead::Read;
    unsigned char sector[kSectorSize];
    if (!readSector(read, kSectorSize, sector, failed)) return failed == TableRead::Failed ? failed : TableRead::NotOne;
    if (std::memcmp(sector, "EFI PART", 8) != 0) return TableRead::NotOne;
    // The header at the start, or else its copy at the end, as partition
    // tools fall back to it.
    GptHeader h{};
    std::vector<unsigned char> entries;
    bool found = gptHeader(sector, h) && h.self == 1 && gptEntries(size, read, h, entries, failed);
    if (!found && failed != TableRead::Failed && size >= 2 * kSectorSize) {
        const std::uint64_t lastLba = size / kSectorSize - 1;
        const std::uint64_t backup = gptHeader(sector, h) && h.alternate > 1 && h.alternate <= lastLba ? h.alternate : lastLba;
        found = readSector(read, backup * kSectorSize, sector, failed) && gptHeader(sector, h) && h.self == backup &&
                gptEntries(size, read, h, entries, failed);
    }
    if (failed == TableRead::Failed) return failed;
    if (!found) return TableRead::Damaged;
    for (std::uint32_t i = 0; i < h.count; ++i) {
        const unsigned char* e = entries.data() + std::size_t{i} * h.entrySize;
        static const unsigned char kUnused[16] = {};
        if (std::memcmp(e, kUnused, 16) == 0) continue;
        const std::uint64_t first = le64(e + 32), last = le64(e + 40);
        std::string name = utf8FromUtf16(e + 56, 36);
        if (name.empty()) name = numbered(i + 1);
        // Far past any disk, or backwards: a place no disk has.
        const bool ordered = first <= last && last < std::uint64_t{1} << 54;
        out.push_back({std::move(name), ordered ? first * kSectorSize : size, ordered ? (last - first + 1) * kSectorSize : 0,
                       !ordered});
    }
    markDamage(size, out);
    return TableRead::Read;
}

}  // namespace vorlane::unpack
