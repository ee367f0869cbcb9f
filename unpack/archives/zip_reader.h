// A reader for ordinary zip files that can be read with seeks: the central
// directory, then each member's data from its local header. It handles the
// methods almost every zip uses (stored, deflate, LZMA, XZ); for anything
// else the caller hands the archive to libarchive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "unpack/core/budget.h"
#include "unpack/core/formats.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

struct ZipEntry {
    std::string name;  // as UTF-8
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t packedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0;  // of its local header, in the file
    std::uint16_t nameLength = 0;   // as stored
    // Found by its local header alone: the directory does not list it.
    bool unlisted = false;
    // Its sizes and CRC are not known ahead (an unlisted entry with a data
    // descriptor): its data runs to the end of its deflate stream, or to
    // packedSize, and nothing is checked.
    bool unchecked = false;

    bool encrypted() const { return (flags & 0x41) != 0; }
    // Where its data would end with `extra` bytes of local extra field; the
    // largest value when the sizes, which the file gives, do not fit.
    std::uint64_t extent(std::uint64_t extra = 0) const;
    // A folder holds nothing: one that holds data is read like a file.
    bool folder() const { return !name.empty() && name.back() == '/' && size == 0 && packedSize == 0 && method == 0; }
};

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Deflate64 = 9, Bzip2 = 12, Lzma = 14, Xz = 95 };

// Whether this reader decodes entries of `method`.
bool zipMethodSupported(std::uint16_t method);

// Where a zip read by its directory lies in its file.
struct ZipExtent {
    std::uint64_t begin = 0;        // its first listed entry, or its directory
    std::uint64_t directoryAt = 0;  // where its directory starts
    std::uint64_t end = 0;          // where its end record, with its comment, ends
};

enum class ZipDirectory {
    Read,
    NotOne,       // no zip this reader takes
    OutOfMemory,  // its directory and entries do not fit the memory budget
};

inline constexpr std::uint64_t kAnyEndRecord = ~std::uint64_t{0};

// Reads the central directory of the zip in the first `size` bytes of `fd`,
// also one behind a stub, in the directory's order: every entry it holds,
// whatever count its end record gives. Its end record is the one at
// `recordAt`, or else one in the last 64 KiB and 22 bytes. NotOne when it
// is not one this reader takes: no end record, a directory that does not
// add up, or one too large to hold. The directory and the entries are
// charged to `memory` as they are held, and the entries stay charged to it
// until it is released.
ZipDirectory readZipDirectory(int fd, std::uint64_t size, std::vector<ZipEntry>& entries, ZipExtent& extent,
                              Reservation& memory, std::uint64_t recordAt = kAnyEndRecord);

enum class UnlistedSearch {
    Complete,
    TooMany,      // it stopped at the most it reads: the zip is not seen fully
    OutOfMemory,  // the entries found do not fit the memory budget
};

// Appends the entries whose local headers lie in the file where no listed
// entry is, as a reader going by local headers would find them: between
// entries, before the directory and, unless the zip is behind a stub,
// before the first entry. `starts` has where each listed entry's data was
// found to start, or -1 where that is not known yet. What the entries
// found take is charged to `memory`, which holds the listed ones already.
UnlistedSearch findUnlistedEntries(int fd, std::uint64_t directoryAt, std::vector<ZipEntry>& entries,
                                   const std::vector<std::int64_t>& starts, Reservation& memory);

// Reads the local header at `at` into an entry of its own, found by that
// header alone, whose data may run up to `gapEnd`; false when there is
// none there, or it does not fit.
bool readLocalEntry(int fd, std::uint64_t at, std::uint64_t gapEnd, ZipEntry& e);

// True when a zip's records go on at `at`: another local header, a data
// descriptor, the directory or an end record.
bool zipGoesOnAt(int fd, std::uint64_t at);

// A stretch of a zip read at once, from which many small members are
// served: a jar holds thousands of members of a few KiB, and reading each
// one's header and data on its own costs two system calls a member.
class ZipWindow {
public:
    // A window that cannot get its buffer holds nothing, and every member
    // is read from the file instead.
    explicit ZipWindow(std::size_t capacity = 256 << 10);
    std::size_t capacity() const { return buffer_ ? buffer_->size() : 0; }
    // Reads [offset, offset + length) of `fd`, or what of it the file has;
    // after a failed read it holds nothing.
    void fill(int fd, std::uint64_t offset, std::size_t length, std::atomic<std::uint64_t>* counted);
    // [offset, offset + n) when the window holds all of it, or null.
    const unsigned char* find(std::uint64_t offset, std::uint64_t n) const;

private:
    std::unique_ptr<Block> buffer_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
};

// Members read together through one window: entries [first, last), whose
// headers and data lie in bytes [begin, end) of the file. A run with
// nothing to read (begin == end) is one member read on its own.
struct ZipRun {
    std::size_t first, last;
    std::uint64_t begin, end;
};

// The entries, in their order, cut into runs that fit a window of
// `capacity` bytes. Members marked in `apart` are runs of their own.
std::vector<ZipRun> zipRuns(const std::vector<ZipEntry>& entries, const std::vector<bool>& apart,
                            std::uint64_t fileSize, std::size_t capacity);

// Where an entry's packed bytes begin: after its local header, read from
// `window` when it holds it. -1 when the local header is not there, or
// disagrees with the directory on the method or the sizes: a reader going
// by either would then see other bytes.
std::int64_t zipDataStart(int fd, const ZipEntry& entry, const ZipWindow* window = nullptr);

}  // namespace vorlane::unpack
