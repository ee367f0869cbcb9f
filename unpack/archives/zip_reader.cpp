#include "unpack/archives/zip_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "scan/file_read.h"
#include "unpack/core/bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t kEndRecord = 22;
constexpr std::uint64_t kLongestComment = 65535;
constexpr std::uint64_t kDirectoryEntry = 46;
constexpr std::uint64_t kLocalHeader = 30;
constexpr std::uint64_t kZip64EndRecord = 56;
constexpr std::uint64_t kZip64Locator = 20;
// A directory larger than this goes to libarchive, which reads it in pieces.
constexpr std::uint64_t kLargestDirectory = std::uint64_t{256} << 20;

bool readAt(int fd, std::uint64_t offset, unsigned char* into, std::size_t n) {
    return readFully(fd, into, n, offset) == static_cast<ssize_t>(n);
}

// Names without the UTF-8 flag are in the DOS code page 437.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string fromCp437(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned c = p[i] < 0x80 ? p[i] : kCp437High[p[i] - 0x80];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::uint64_t ZipEntry::extent(std::uint64_t extra) const {
    std::uint64_t end = localOffset + kLocalHeader + nameLength + extra;  // none of these is near the limit
    return __builtin_add_overflow(end, packedSize, &end) ? std::numeric_limits<std::uint64_t>::max() : end;
}

bool zipMethodSupported(std::uint16_t method) {
    switch (static_cast<ZipMethod>(method)) {
        case ZipMethod::Stored:
        case ZipMethod::Deflate:
        case ZipMethod::Deflate64:
        case ZipMethod::Bzip2:
        case ZipMethod::Lzma:
        case ZipMethod::Xz: return true;
    }
    return false;
}

namespace {

// End records tried, from the last back, before the tail is taken for no
// zip this reader reads: each one tried may read a directory.
constexpr int kMostEndRecords = 16;

// What one listed entry takes while its zip is read, beside its name: the
// entry itself, and what the reading keeps for each (its place in the
// order by offset, where its data starts, its run, its span).
constexpr std::uint64_t kEntryCost = sizeof(ZipEntry) + 64;

std::uint64_t entryCost(const ZipEntry& e) {
    // A name longer than the string's own room is held on the heap.
    return kEntryCost + (e.name.size() > 15 ? e.name.size() + 17 : 0);
}

// The directory the end record at `endAt` (its bytes at `end`) gives;
// `size` is where the zip must end by.
ZipDirectory directoryOf(int fd, std::uint64_t size, std::uint64_t endAt, const unsigned char* end,
                         std::vector<ZipEntry>& entries, ZipExtent& extent, Reservation& memory) {
    // One disk, or the last disk of a set that holds the whole directory,
    // as unzip reads a zip whose disks were joined.
    const std::uint16_t disk = le16(end + 4), directoryDisk = le16(end + 6);
    if (disk != directoryDisk || (disk != 0 && le16(end + 8) != le16(end + 10))) return ZipDirectory::NotOne;
    std::uint64_t count = le16(end + 10), directorySize = le32(end + 12), directoryOffset = le32(end + 16);
    std::uint64_t recordsAt = endAt;  // where the records before the directory end
    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        // zip64: the locator just before the end record, the zip64 end
        // record just before that.
        unsigned char locator[kZip64Locator], record[kZip64EndRecord];
        if (endAt < kZip64Locator + kZip64EndRecord || !readAt(fd, endAt - kZip64Locator, locator, sizeof locator) ||
            std::memcmp(locator, "PK\x06\x07", 4) != 0) {
            return ZipDirectory::NotOne;
        }
        recordsAt = endAt - kZip64Locator - kZip64EndRecord;
        if (!readAt(fd, recordsAt, record, sizeof record) || std::memcmp(record, "PK\x06\x06", 4) != 0) {
            return ZipDirectory::NotOne;
        }
        count = le64(record + 32);
        directorySize = le64(record + 40);
        directoryOffset = le64(record + 48);
    }
    if (directorySize > recordsAt || directorySize > kLargestDirectory || count > directorySize / kDirectoryEntry) {
        return ZipDirectory::NotOne;
    }
    // Behind a stub, offsets may count from the zip's own start: the
    // directory lies where it ends, and every offset moves by as much.
    const std::uint64_t directoryAt = recordsAt - directorySize;
    if (directoryOffset > directoryAt) return ZipDirectory::NotOne;
    const std::uint64_t shift = directoryAt - directoryOffset;
    // A directory that lists entries and does not start with one is not
    // read whole.
    unsigned char first[4];
    if (count > 0 && (!readAt(fd, directoryAt, first, 4) || std::memcmp(first, "PK\x01\x02", 4) != 0)) {
        return ZipDirectory::NotOne;
    }

    // The directory and the entries it lists are charged before they are held.
    if (!memory.growTo(directorySize + count * kEntryCost)) return ZipDirectory::OutOfMemory;
    std::vector<unsigned char> directory(static_cast<std::size_t>(directorySize));
    if (!readAt(fd, directoryAt, directory.data(), directory.size())) return ZipDirectory::NotOne;
    entries.clear();
    entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t held = 0;  // what the entries take
    // Every entry the directory holds, also past the count its end record
    // gives, as readers that go by the directory's size find them.
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < count || (p + kDirectoryEntry <= directory.size() && std::memcmp(&directory[p], "PK\x01\x02", 4) == 0); ++i) {
        if (p + kDirectoryEntry > directory.size() || std::memcmp(&directory[p], "PK\x01\x02", 4) != 0) {
            return ZipDirectory::NotOne;
        }
        const unsigned char* h = &directory[p];
        const std::size_t nameLength = le16(h + 28), extraLength = le16(h + 30), commentLength = le16(h + 32);
        if (p + kDirectoryEntry + nameLength + extraLength + commentLength > directory.size()) return ZipDirectory::NotOne;
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc = le32(h + 16);
        e.packedSize = le32(h + 20);
        e.size = le32(h + 24);
        e.localOffset = le32(h + 42);
        e.nameLength = static_cast<std::uint16_t>(nameLength);
        const unsigned char* name = h + kDirectoryEntry;
        e.name = (e.flags & 0x800) != 0 ? std::string(reinterpret_cast<const char*>(name), nameLength)
                                        : fromCp437(name, nameLength);
        // zip64 sizes and offset, for the fields that say 0xFFFFFFFF. A
        // field that runs past the extra data is ignored from there on, as
        // unzip and 7z take it.
        const unsigned char* extraEnd = name + nameLength + extraLength;
        for (const unsigned char* x = name + nameLength; x + 4 <= extraEnd;) {
            const std::uint16_t id = le16(x), length = le16(x + 2);
            const unsigned char* value = x + 4;
            if (length > extraEnd - value) break;
            const unsigned char* valueEnd = value + length;
            if (id == 0x0001) {
                for (std::uint64_t* field : {&e.size, &e.packedSize, &e.localOffset}) {
                    if (*field != 0xFFFFFFFF) continue;
                    if (value + 8 > valueEnd) return ZipDirectory::NotOne;
                    *field = le64(value);
                    value += 8;
                }
            }
            x = valueEnd;
        }
        if (e.localOffset > directoryOffset) return ZipDirectory::NotOne;
        e.localOffset += shift;
        held += entryCost(e);
        entries.push_back(std::move(e));
        if (entries.size() % 4096 == 0 && !memory.growTo(directorySize + held + (entries.capacity() - entries.size()) * sizeof(ZipEntry))) {
            return ZipDirectory::OutOfMemory;
        }
        p += kDirectoryEntry + nameLength + extraLength + commentLength;
    }
    // The directory's bytes go; the entries stay charged while they are read.
    directory = std::vector<unsigned char>();
    held += (entries.capacity() - entries.size()) * sizeof(ZipEntry);
    if (held > memory.bytes() && !memory.growTo(held)) return ZipDirectory::OutOfMemory;
    memory.shrinkTo(held);
    extent.directoryAt = directoryAt;
    extent.begin = directoryAt;
    for (const ZipEntry& listed : entries) extent.begin = std::min(extent.begin, listed.localOffset);
    extent.end = std::min(size, endAt + kEndRecord + le16(end + 20));
    return ZipDirectory::Read;
}

}  // namespace

ZipDirectory readZipDirectory(int fd, std::uint64_t size, std::vector<ZipEntry>& entries, ZipExtent& extent,
                              Reservation& memory, std::uint64_t recordAt) {
    if (recordAt != kAnyEndRecord) {
        unsigned char record[kEndRecord];
        if (recordAt > size || size - recordAt < kEndRecord || !readAt(fd, recordAt, record, sizeof record) ||
            std::memcmp(record, "PK\x05\x06", 4) != 0) {
            return ZipDirectory::NotOne;
        }
        return directoryOf(fd, std::min(size, recordAt + kEndRecord + le16(record + 20)), recordAt, record, entries, extent,
                           memory);
    }
    if (size < kEndRecord) return ZipDirectory::NotOne;
    // The end record is within the last 64 KiB and 22 bytes. Readers take
    // the last signature there, even one whose comment runs past the end
    // of the file; one that gives no sound directory was a comment's bytes
    // or a stored member's, and the one before it is tried.
    const std::uint64_t tailSize = std::min(size, kEndRecord + kLongestComment);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (!readAt(fd, size - tailSize, tail.data(), tail.size())) return ZipDirectory::NotOne;
    int tried = 0;
    for (std::int64_t at = static_cast<std::int64_t>(tailSize - kEndRecord); at >= 0 && tried < kMostEndRecords; --at) {
        const unsigned char* p = tail.data() + at;
        if (std::memcmp(p, "PK\x05\x06", 4) != 0) continue;
        ++tried;
        const ZipDirectory read =
            directoryOf(fd, size, size - tailSize + static_cast<std::uint64_t>(at), p, entries, extent, memory);
        if (read != ZipDirectory::NotOne) return read;
    }
    entries.clear();
    return ZipDirectory::NotOne;
}

ZipWindow::ZipWindow(std::size_t capacity) {
    try {
        buffer_ = std::make_unique<Block>(capacity);
    } catch (const std::bad_alloc&) {
    }
}

void ZipWindow::fill(int fd, std::uint64_t offset, std::size_t length, std::atomic<std::uint64_t>* counted) {
    start_ = offset;
    held_ = 0;
    length = std::min(length, capacity());
    while (held_ < length) {
        const ssize_t got = readOnce(fd, buffer_->data() + held_, length - held_, offset + held_);
        if (got < 0) {
            held_ = 0;  // each member reads for itself, and meets the error
            return;
        }
        if (got == 0) break;
        held_ += static_cast<std::size_t>(got);
        if (counted != nullptr) counted->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
}

const unsigned char* ZipWindow::find(std::uint64_t offset, std::uint64_t n) const {
    if (held_ == 0 || offset < start_ || offset - start_ > held_ || n > held_ - (offset - start_)) return nullptr;
    return buffer_->data() + (offset - start_);
}

std::vector<ZipRun> zipRuns(const std::vector<ZipEntry>& entries, const std::vector<bool>& apart,
                            std::uint64_t fileSize, std::size_t capacity) {
    // Room for a local header's extra field, which the directory does not
    // give; a member whose header holds more is read on its own.
    constexpr std::uint64_t kExtraRoom = 512;
    const auto extent = [&](const ZipEntry& e) { return e.extent(kExtraRoom); };
    std::vector<ZipRun> runs;
    for (std::size_t i = 0; i < entries.size();) {
        const std::uint64_t begin = entries[i].localOffset;
        const std::uint64_t limit = begin + capacity;
        if (apart[i] || entries[i].encrypted() || extent(entries[i]) > limit) {
            runs.push_back({i, i + 1, begin, begin});
            ++i;
            continue;
        }
        std::uint64_t end = extent(entries[i]);
        std::size_t j = i + 1;
        for (; j < entries.size() && !apart[j] && !entries[j].encrypted() && entries[j].localOffset >= begin &&
               extent(entries[j]) <= limit;
             ++j) {
            end = std::max(end, extent(entries[j]));
        }
        runs.push_back({i, j, begin, std::max(begin, std::min(end, fileSize))});
        i = j;
    }
    return runs;
}

std::int64_t zipDataStart(int fd, const ZipEntry& entry, const ZipWindow* window) {
    unsigned char copy[kLocalHeader];
    const unsigned char* h = window != nullptr ? window->find(entry.localOffset, kLocalHeader) : nullptr;
    if (h == nullptr) {
        if (!readAt(fd, entry.localOffset, copy, sizeof copy)) return -1;
        h = copy;
    }
    if (std::memcmp(h, "PK\x03\x04", 4) != 0 || le16(h + 8) != entry.method) return -1;
    // Without a data descriptor the local header gives the sizes too.
    const std::uint32_t packed = le32(h + 18), size = le32(h + 22);
    if ((le16(h + 6) & 0x08) == 0 && packed != 0xFFFFFFFF && size != 0xFFFFFFFF &&
        (packed != entry.packedSize || size != entry.size)) {
        return -1;
    }
    return static_cast<std::int64_t>(entry.localOffset + kLocalHeader + le16(h + 26) + le16(h + 28));
}

namespace {

// Finds local header signatures in stretches of a file, through one
// buffer that moves forward as the search does.
class SignatureReader {
public:
    explicit SignatureReader(int fd) : fd_(fd), buffer_(64 << 10) {}
    // The first signature in [from, to), or -1.
    std::int64_t find(std::uint64_t from, std::uint64_t to) {
        while (from + 4 <= to) {
            if (from < start_ || from + 4 > start_ + held_) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), to - from));
                if (!readAt(fd_, from, buffer_.data(), want)) return -1;
                start_ = from;
                held_ = want;
            }
            const std::size_t at = static_cast<std::size_t>(from - start_);
            const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(held_, to - start_));
            const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()) + at, end - at);
            const std::size_t hit = bytes.find("PK\x03\x04");
            if (hit != std::string_view::npos) return static_cast<std::int64_t>(from + hit);
            if (start_ + held_ >= to) return -1;
            from = start_ + held_ - 3;  // a signature across the seam is found in the next piece
        }
        return -1;
    }

private:
    int fd_;
    Block buffer_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
};

// Unlisted entries read at most: past these, what is left is no one's
// idea of a zip, and the zip is not seen fully.
constexpr std::size_t kMostUnlisted = 1 << 16;

}  // namespace

bool readLocalEntry(int fd, std::uint64_t at, std::uint64_t gapEnd, ZipEntry& e) {
    unsigned char h[kLocalHeader];
    if (at + kLocalHeader > gapEnd || !readAt(fd, at, h, sizeof h) || std::memcmp(h, "PK\x03\x04", 4) != 0) return false;
    e = ZipEntry{};
    e.flags = le16(h + 6);
    e.method = le16(h + 8);
    e.crc = le32(h + 14);
    e.localOffset = at;
    e.nameLength = le16(h + 26);
    const std::uint64_t dataStart = at + kLocalHeader + e.nameLength + le16(h + 28);
    if (dataStart > gapEnd) return false;
    std::vector<unsigned char> name(e.nameLength);
    if (!name.empty() && !readAt(fd, at + kLocalHeader, name.data(), name.size())) return false;
    e.name = (e.flags & 0x800) != 0 ? std::string(name.begin(), name.end()) : fromCp437(name.data(), name.size());
    e.unlisted = true;
    const std::uint32_t packed = le32(h + 18), size = le32(h + 22);
    if ((e.flags & 0x08) != 0 || packed == 0xFFFFFFFF || dataStart + packed > gapEnd) {
        // Its length is not known ahead: all the gap may be its data.
        e.unchecked = true;
        e.packedSize = gapEnd - dataStart;
        e.size = 0;
    } else {
        e.packedSize = packed;
        e.size = size;
    }
    return true;
}

bool zipGoesOnAt(int fd, std::uint64_t at) {
    unsigned char h[4];
    if (!readAt(fd, at, h, sizeof h) || h[0] != 'P' || h[1] != 'K') return false;
    return (h[2] == 3 && h[3] == 4) || (h[2] == 1 && h[3] == 2) || (h[2] == 7 && h[3] == 8) || (h[2] == 5 && h[3] == 6) ||
           (h[2] == 6 && h[3] == 6);
}

UnlistedSearch findUnlistedEntries(int fd, std::uint64_t directoryAt, std::vector<ZipEntry>& entries,
                                   const std::vector<std::int64_t>& starts, Reservation& memory) {
    struct Span {
        std::uint64_t begin, end;
    };
    std::vector<Span> listed;
    listed.reserve(entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        // Where its data ends: known from its local header once it was
        // read, else as the directory has it, as if the local header had no
        // extra field; a gap that leaves is looked through below.
        const std::int64_t start = i < starts.size() ? starts[i] : -1;
        std::uint64_t end = start < 0 ? e.extent() : static_cast<std::uint64_t>(start);
        if (start >= 0 && __builtin_add_overflow(end, e.packedSize, &end)) end = std::numeric_limits<std::uint64_t>::max();
        // A data descriptor may follow: up to 24 bytes that are no entry.
        if ((e.flags & 0x08) != 0 && end < std::numeric_limits<std::uint64_t>::max() - 24) end += 24;
        listed.push_back({e.localOffset, end});
    }
    std::sort(listed.begin(), listed.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // Before the first entry only when the zip starts the file; otherwise
    // that is a program stub, whose bytes are no zip's.
    unsigned char start[4] = {};
    std::uint64_t from = readAt(fd, 0, start, sizeof start) && std::memcmp(start, "PK\x03\x04", 4) == 0
                             ? 0
                             : (listed.empty() ? directoryAt : listed.front().begin);
    std::vector<ZipEntry> found;
    std::uint64_t held = memory.bytes();
    UnlistedSearch result = UnlistedSearch::Complete;
    SignatureReader signatures(fd);
    auto searchGap = [&](std::uint64_t begin, std::uint64_t end) {
        while (begin + kLocalHeader <= end && result == UnlistedSearch::Complete) {
            const std::int64_t at = signatures.find(begin, end);
            if (at < 0) return;
            ZipEntry e;
            if (!readLocalEntry(fd, static_cast<std::uint64_t>(at), end, e)) {
                begin = static_cast<std::uint64_t>(at) + 1;
                continue;
            }
            if (found.size() == kMostUnlisted) {
                result = UnlistedSearch::TooMany;
                return;
            }
            held += entryCost(e);
            if (!memory.growTo(held)) {
                result = UnlistedSearch::OutOfMemory;
                return;
            }
            // An entry of unknown length may be followed by more: the search
            // goes on from where its data starts.
            const std::uint64_t next = e.unchecked ? end - e.packedSize : e.extent();
            found.push_back(std::move(e));
            begin = std::max(next, static_cast<std::uint64_t>(at) + 1);
        }
    };
    for (const Span& span : listed) {
        if (span.begin > from) searchGap(from, span.begin);
        from = std::max(from, span.end);
    }
    if (directoryAt > from) searchGap(from, directoryAt);
    for (ZipEntry& e : found) entries.push_back(std::move(e));
    return result;
}

}  // namespace vorlane::unpack
