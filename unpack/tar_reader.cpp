/*
 * Reads a tar archive as a forward stream and hands out its members one at a time. next() passes
 * over what is left of the member before, reads 512-byte headers, gathers in Pending what
 * extension headers say of the entry to come, and starts data_ with the entry's sizes and sparse
 * map. Data::read() then gives the member's bytes, with zeros for its holes. Both draw on the same
 * source block through peek() and consume(), so they share one position, and a member must be read
 * before next() is called again.
 */
#include "unpack/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace vorlane::unpack {
namespace {

constexpr std::size_t kBlock = 512;
// Headers of their own (long names, pax records) past this are damage.
constexpr std::uint64_t kLongestHeader = std::uint64_t{16} << 20;
// Stands for a number that is absent or invalid, so callers must test for it before they calculate
// with a result.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

bool allZero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// A number field: octal digits, or base-256 when its first bit is set;
// kNone when it is neither, or negative.
std::uint64_t number(const unsigned char* p, std::size_t n) {
    if ((p[0] & 0x80) != 0) {
        if ((p[0] & 0x40) != 0) return kNone;  // negative
        // The top two bits are the base-256 mark and the sign, so six bits of value remain in the
        // first byte. A field of 0x80, zeros, then 0x01 0x00 gives 256.
        std::uint64_t v = p[0] & 0x3F;
        for (std::size_t i = 1; i < n; ++i) {
            // Tested before the shift, which would push the top bits out. The octal loop does the
            // same with three bits.
            if (v > (kNone >> 8)) return kNone;
            v = v << 8 | p[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
    std::uint64_t v = 0;
    bool digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (kNone >> 3)) return kNone;
        v = v * 8 + (p[i] - '0');
        digits = true;
    }
    // Digits must end at a space, a zero byte or the field's end: "12x" is invalid, while
    // "0000644" gives 420. A blank field counts as 0.
    if (i < n && p[i] != ' ' && p[i] != 0) return kNone;
    return digits ? v : 0;
}

bool checksumMatches(const unsigned char* h) {
    const std::uint64_t stored = number(h + 148, 8);
    if (stored == kNone) return false;
    std::uint64_t sum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        sum += c;
        // Some old writers summed the bytes as signed, so either sum will do. A byte of 0xE9 in a
        // name adds 233 to one and -23 to the other.
        signedSum += static_cast<signed char>(c);
    }
    return sum == stored || static_cast<std::uint64_t>(signedSum) == stored;
}

// A name that fills its field has no closing zero, so the field's length is the limit then.
std::string field(const unsigned char* p, std::size_t n) {
    const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, n));
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>((end != nullptr ? end : p + n) - p)};
}

std::uint64_t decimal(std::string_view text) {
    if (text.empty()) return kNone;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || v > kNone / 10) return kNone;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// What pax records and GNU long names say of the next entry.
struct Pending {
    std::string path;
    // Tells a path given as empty from no path at all.
    bool hasPath = false;
    std::uint64_t size = kNone;
    // Sparse forms.
    std::vector<std::uint64_t> offsets, numbytes;  // 0.0
    std::string map;                               // 0.1
    std::uint64_t realSize = kNone;
    bool sparseOne = false;  // 1.0: the map starts the data
    std::string sparseName;
};

// A record is a length, a space, key=value and a newline, and the length counts all of it: in "12
// path=a/b\n" the space is at 2, so 9 bytes follow, newline included. A bad length ends the
// reading, since the next record can't be found, and what was read before it stays.
void paxRecords(std::string_view text, Pending& p) {
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos) return;
        const std::uint64_t length = decimal(text.substr(0, space));
        if (length == kNone || length <= space + 1 || length > text.size()) return;
        std::string_view record = text.substr(space + 1, length - space - 1);
        text.remove_prefix(length);
        if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
        // The first '=' divides the record, so a value may hold more of them, and newlines too.
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            p.path.assign(value);
            p.hasPath = true;
        } else if (key == "size") {
            p.size = decimal(value);
        } else if (key == "GNU.sparse.offset") {
            // Offsets and lengths come as repeated keys and are paired later by their place in the
            // two lists, so each is appended where other keys replace the value before.
            p.offsets.push_back(decimal(value));
        } else if (key == "GNU.sparse.numbytes") {
            p.numbytes.push_back(decimal(value));
        } else if (key == "GNU.sparse.map") {
            p.map.assign(value);
        } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
            p.realSize = decimal(value);
        } else if (key == "GNU.sparse.major") {
            p.sparseOne = value == "1";
        } else if (key == "GNU.sparse.name") {
            p.sparseName.assign(value);
        }
    }
}

}  // namespace

// Gives up to n bytes of the current block without copying them, often fewer, as it never joins
// two blocks. 0 means the end or an error, and failed_ tells which. Both set ended_, so the source
// is not read again.
std::size_t TarReader::peek(std::size_t n, const unsigned char** at) {
    while (blockAt_ == blockSize_) {
        if (ended_) return 0;
        const ssize_t got = source_.read(&block_);
        if (got < 0) {
            failed_ = true;
            ended_ = true;
            return 0;
        }
        if (got == 0) ended_ = true;
        blockSize_ = static_cast<std::size_t>(got);
        blockAt_ = 0;
    }
    *at = block_ + blockAt_;
    return std::min(n, blockSize_ - blockAt_);
}

// n may be no more than the last peek() gave: past blockSize_ the test for an empty block would no
// longer hold and the remainder would wrap.
void TarReader::consume(std::size_t n) { blockAt_ += n; }

bool TarReader::take(unsigned char* into, std::size_t n) {
    // A header may lie across two source blocks, so it is put together from pieces.
    for (std::size_t done = 0; done < n;) {
        const unsigned char* at = nullptr;
        const std::size_t got = peek(n - done, &at);
        if (got == 0) return false;
        std::memcpy(into + done, at, got);
        consume(got);
        done += got;
    }
    return true;
}

bool TarReader::skip(std::uint64_t n) {
    while (n > 0) {
        const unsigned char* at = nullptr;
        const std::size_t got = peek(static_cast<std::size_t>(std::min<std::uint64_t>(n, kNone >> 1)), &at);
        if (got == 0) return false;
        consume(got);
        n -= got;
    }
    return true;
}

bool TarReader::readBlock(unsigned char* block, bool& ended) {
    const unsigned char* at = nullptr;
    // Only an end with no byte of a further block counts as `ended`. A block cut short, or an
    // error, returns false with `ended` unset, which next() takes for damage.
    ended = peek(1, &at) == 0 && !failed_;
    return !ended && take(block, kBlock);
}

TarReader::Next TarReader::next(ScanFailure& why) {
    const auto failedWith = [&](ScanFailure reason) {
        // The source's own reason goes first, as an archive cut off by a read error is not itself
        // damaged.
        why = failed_ && source_.failure() != ScanFailure::None ? source_.failure() : reason;
        return Next::Failed;
    };
    // What is left of the member before: its bytes, then its padding.
    if (!data_.skipRest() || !skip(padding_)) return failedWith(ScanFailure::DamagedArchive);
    // Cleared so that a call that returns before the next member does not skip the same padding
    // again.
    padding_ = 0;
    Pending pending;
    for (;;) {
        unsigned char h[kBlock];
        bool ended = false;
        if (!readBlock(h, ended)) {
            // The bytes end between entries: as good as the end blocks.
            if (ended) return Next::End;
            return failedWith(ScanFailure::DamagedArchive);
        }
        if (allZero(h, kBlock)) return Next::End;
        if (!checksumMatches(h)) {
            // Before the first good header a bad checksum means that this is no tar. After it,
            // only this block is given up, and the next call tries the one that follows.
            if (!seenHeader_) return Next::NotTar;
            return Next::Skipped;
        }
        seenHeader_ = true;
        const char type = static_cast<char>(h[156]);
        std::uint64_t stored = number(h + 124, 12);
        // A pax size replaces the header's, whose octal digits can't express the largest files.
        if (pending.size != kNone) stored = pending.size;
        if (stored == kNone) return Next::Skipped;
        // 1000 stored bytes end 488 into a block, so 24 follow as padding. The outer remainder
        // turns 512 into 0 for sizes that already fill their blocks.
        const std::uint64_t pad = (kBlock - stored % kBlock) % kBlock;

        if (type == 'L' || type == 'x' || type == 'g') {
            // A header of its own for the next entry (or, 'g', for all).
            if (stored > kLongestHeader) return failedWith(ScanFailure::DamagedArchive);
            std::string text(static_cast<std::size_t>(stored), '\0');
            if (!take(reinterpret_cast<unsigned char*>(text.data()), text.size()) || !skip(pad)) {
                return failedWith(ScanFailure::DamagedArchive);
            }
            // A 'g' header's text is read to move past it, but changes nothing here.
            if (type == 'L') {
                pending.path = field(reinterpret_cast<const unsigned char*>(text.data()), text.size());
                pending.hasPath = true;
            } else if (type == 'x') {
                paxRecords(text, pending);
            }
            continue;
        }

        // The entry's name.
        const bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
        std::string name = field(h, 100);
        // Only the POSIX form keeps a path prefix at 345. GNU headers, whose magic goes on with a
        // space, use that area for other fields.
        if (posix && h[345] != 0) name = field(h + 345, 155) + "/" + name;
        if (pending.hasPath) name = pending.path;
        // The sparse name beats even a pax path, which for such entries can be a made-up one.
        if (!pending.sparseName.empty()) name = pending.sparseName;

        // Where its stored bytes go, for a sparse one.
        std::vector<Chunk> map;
        // From here `stored` is the bytes in the archive and `size` the length with the holes
        // filled in.
        std::uint64_t size = stored;
        bool sparse = false;
        if (type == 'S') {
            sparse = true;
            size = number(h + 483, 12);
            // Pairs of 12-byte offset and length. Unused slots are zero in both and are left out.
            const auto entries = [&](const unsigned char* p, int count) {
                for (int i = 0; i < count; ++i, p += 24) {
                    const std::uint64_t offset = number(p, 12), length = number(p + 12, 12);
                    if (offset == kNone || length == kNone) return false;
                    if (length > 0 || offset > 0) map.push_back({offset, length});
                }
                return true;
            };
            if (size == kNone || !entries(h + 386, 4)) return Next::Skipped;
            // Extension blocks of 21 pairs, 504 bytes, then a flag for one more. They lie between
            // the header and the data and are not part of `stored`, so they are taken without
            // lowering it.
            for (bool more = h[482] != 0; more;) {
                unsigned char extension[kBlock];
                if (!take(extension, kBlock) || !entries(extension, 21)) return failedWith(ScanFailure::DamagedArchive);
                more = extension[504] != 0;
            }
        } else if (!pending.offsets.empty() || !pending.map.empty()) {
            sparse = true;
            std::vector<std::uint64_t> numbers;
            if (!pending.map.empty()) {
                // "0,512,4096,512" gives two chunks of 512 bytes, at 0 and at 4096. An odd count
                // would leave an offset without its length.
                for (std::string_view rest = pending.map; !rest.empty();) {
                    const std::size_t comma = rest.find(',');
                    numbers.push_back(decimal(rest.substr(0, comma)));
                    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                }
            } else {
                for (std::size_t i = 0; i < pending.offsets.size() && i < pending.numbytes.size(); ++i) {
                    numbers.push_back(pending.offsets[i]);
                    numbers.push_back(pending.numbytes[i]);
                }
            }
            if (numbers.size() % 2 != 0) return Next::Skipped;
            for (std::size_t i = 0; i < numbers.size(); i += 2) {
                if (numbers[i] == kNone || numbers[i + 1] == kNone) return Next::Skipped;
                map.push_back({numbers[i], numbers[i + 1]});
            }
            size = pending.realSize;
        } else if (pending.sparseOne) {
            // 1.0: the map is at the start of the stored bytes, as decimal
            // lines, padded to a whole block.
            sparse = true;
            size = pending.realSize;
            std::string text;
            std::uint64_t consumed = 0;
            std::vector<std::uint64_t> numbers;
            // The first line is the count of chunks. It raises `wanted` to 1 + 2 * count, so "2"
            // asks for five numbers in all. A line may go on in the next block, so `text` keeps
            // the unfinished rest.
            std::uint64_t wanted = 1;
            while (numbers.size() < wanted) {
                unsigned char block[kBlock];
                if (consumed + kBlock > stored || !take(block, kBlock)) return failedWith(ScanFailure::DamagedArchive);
                consumed += kBlock;
                text.append(reinterpret_cast<const char*>(block), kBlock);
                std::size_t line;
                while (numbers.size() < wanted && (line = text.find('\n')) != std::string::npos) {
                    numbers.push_back(decimal(std::string_view(text).substr(0, line)));
                    text.erase(0, line + 1);
                    if (numbers.back() == kNone) return failedWith(ScanFailure::DamagedArchive);
                    if (numbers.size() == 1) {
                        // Bounds the count to 699050, which keeps `wanted` from overflowing and
                        // the list from growing without limit.
                        if (numbers[0] > (kLongestHeader / 24)) return failedWith(ScanFailure::DamagedArchive);
                        wanted = 1 + 2 * numbers[0];
                    }
                }
            }
            for (std::size_t i = 1; i + 1 < numbers.size(); i += 2) map.push_back({numbers[i], numbers[i + 1]});
            // The map took whole blocks, so the padding worked out from the full size still holds
            // for the rest.
            stored -= consumed;
        }
        if (sparse) {
            // The overlap test below compares each chunk with the one before, and Data::read()
            // walks the map only forward, so both need rising offsets.
            std::sort(map.begin(), map.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
            std::uint64_t total = 0, reach = 0;
            for (const Chunk& c : map) {
                // Chunks that overlap, or run past the member's end, are damage.
                if (size == kNone || c.offset < reach || c.size > size || c.offset > size - c.size) return Next::Skipped;
                reach = c.offset + c.size;
                total += c.size;
            }
            // The chunks must account for exactly the stored bytes, or reading the member would
            // stop short of its end in the archive or run into the next header.
            if (total != stored) return Next::Skipped;
        }

        // Cleared here, before the loop may go on, so that an empty entry's long name or size does
        // not pass to the entry after it.
        pending = Pending{};
        padding_ = pad;
        data_.start(stored, size, std::move(map));
        // Folders, links, devices and FIFOs hold nothing to scan; anything
        // with bytes is a member.
        if (size == 0 && stored == 0) continue;
        name_ = std::move(name);
        return Next::Member;
    }
}

// stored_ counts down the bytes still in the archive while position_ counts up through the member
// with its holes. Without a map the two lengths are the same.
void TarReader::Data::start(std::uint64_t stored, std::uint64_t size, std::vector<Chunk> map) {
    stored_ = stored;
    size_ = map.empty() ? stored : size;
    position_ = 0;
    map_ = std::move(map);
    chunk_ = 0;
    inChunk_ = 0;
    hole_ = false;
    failure_ = ScanFailure::None;
}

bool TarReader::Data::drained() const { return position_ == size_; }

ssize_t TarReader::Data::read(const unsigned char** block) {
    static constexpr std::size_t kZeroBlock = 64 << 10;
    static const unsigned char kZeros[kZeroBlock] = {};
    hole_ = false;
    if (failure_ != ScanFailure::None) return -1;
    if (position_ >= size_) return 0;
    // Where the next stored bytes belong in the member, and how many there are.
    std::uint64_t storedAt = position_, storedRun = stored_;
    if (!map_.empty()) {
        // Moves past finished chunks, and past empty ones, which would otherwise give a read of no
        // bytes.
        while (chunk_ < map_.size() && inChunk_ == map_[chunk_].size) {
            ++chunk_;
            inChunk_ = 0;
        }
        // After the last chunk the next stored byte is set at the member's end, so the rest is
        // given as a hole.
        storedAt = chunk_ < map_.size() ? map_[chunk_].offset + inChunk_ : size_;
        storedRun = chunk_ < map_.size() ? map_[chunk_].size - inChunk_ : 0;
    }
    // With chunks of 512 bytes at 0 and 4096 in a member of 8192, the reads give 512 stored bytes,
    // a hole of 3584, 512 stored bytes and a hole of 3584, unless a source block ends sooner. A
    // longer hole comes in pieces of 64 KiB.
    if (position_ < storedAt) {
        const std::size_t gap = static_cast<std::size_t>(std::min<std::uint64_t>(storedAt - position_, kZeroBlock));
        position_ += gap;
        *block = kZeros;
        hole_ = true;
        return static_cast<ssize_t>(gap);
    }
    const unsigned char* at = nullptr;
    // storedRun ends with the chunk or the member, so a piece never reaches into a hole or the
    // next header.
    const std::size_t got = tar_.peek(static_cast<std::size_t>(std::min<std::uint64_t>(storedRun, kNone >> 1)), &at);
    if (got == 0) {
        // The archive ends inside the member.
        return fail(tar_.failed_ && tar_.source_.failure() != ScanFailure::None ? tar_.source_.failure()
                                                                                 : ScanFailure::DamagedArchive);
    }
    tar_.consume(got);
    stored_ -= got;
    position_ += got;
    inChunk_ += got;
    *block = at;
    return static_cast<ssize_t>(got);
}

bool TarReader::Data::skipRest() {
    // Holes take no room in the archive, so only stored bytes are skipped. With none left the
    // stream already stands at the padding.
    if (stored_ == 0) return true;
    const bool ok = tar_.skip(stored_);
    // Cleared even when the skip failed, so a second call does not try again.
    stored_ = 0;
    position_ = size_;
    return ok;
}

}  // namespace vorlane::unpack
