#include "unpack/archives/tar_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "scan/file_read.h"
#include "unpack/archives/tar_fields.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

using tar::allZero;
using tar::checksumMatches;
using tar::field;
using tar::kBlock;
using tar::kNone;
using tar::lenientDecimal;
using tar::number;
using tar::padOf;
using tar::strictDecimal;

// Headers of their own (long names, pax records) past this are damage.
constexpr std::uint64_t kLongestHeader = std::uint64_t{16} << 20;
// libarchive reads a line of a 1.0 sparse map of at most this many bytes.
constexpr std::size_t kLongestMapLine = 100;

}  // namespace

bool TarReader::readBlock(unsigned char* block, bool& ended) {
    ended = in_.ahead(1) == 0 && !in_.failed();
    return !ended && in_.take(block, kBlock);
}

bool TarReader::endsAfter(std::uint64_t stored) {
    const std::size_t pad = static_cast<std::size_t>(padOf(stored));
    // Bytes that end before another block would end a longer reading too.
    if (in_.ahead(pad + kBlock) < pad + kBlock) return true;
    const unsigned char* at = in_.data();
    return allZero(at + pad, kBlock) || checksumMatches(at + pad);
}

std::uint64_t TarReader::footprint() const {
    return text_.capacity() + name_.capacity() + pending_.path.capacity() + pending_.sparseName.capacity() +
           (pending_.chunks.capacity() + map_.capacity()) * sizeof(Chunk) + data_.held() + in_.held();
}

bool TarReader::charge(std::uint64_t more) {
    if (held_.growTo(footprint() + more)) return true;
    outOfMemory_ = true;
    return false;
}

bool TarReader::append(std::vector<Chunk>& map, Chunk c) {
    if (map.size() == map.capacity()) {
        const std::size_t grown = std::max<std::size_t>(16, map.capacity() * 2);
        if (!charge((grown - map.capacity()) * sizeof(Chunk))) return false;
        map.reserve(grown);
    }
    map.push_back(c);
    return true;
}

// Records one after another, read until the first that is malformed.
void TarReader::paxRecords(const std::string& text, bool global) {
    if (global) globalSize_ = kNone;  // each global header replaces the one before
    Pending& p = pending_;
    std::string_view key, value;
    for (std::string_view rest = text; !rest.empty() && !outOfMemory_;) {
        const std::size_t length = tar::paxRecord(rest, key, value);
        if (length == 0) return;
        rest.remove_prefix(length);
        if (global) {
            // GNU tar gives a global size to every entry after it; libarchive
            // gives none.
            if (key == "size") globalSize_ = strictDecimal(value);
        } else if (key == "path") {
            if (!charge(value.size())) return;
            p.path.assign(value);
            p.hasPath = true;
        } else if (key == "size") {
            // GNU tar passes a value it cannot read whole; libarchive reads
            // what it can, and a value with no digits as 0.
            const std::uint64_t strict = strictDecimal(value);
            if (strict != kNone) p.strictSize = strict;
            p.lenientSize = lenientDecimal(value, 0);
            p.sizeGiven = true;
        } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
            // 0.0: an offset and a length make a chunk, whichever comes first.
            const std::uint64_t v = lenientDecimal(value, 0);
            if (v == kNone) p.mapDamaged = true;
            (key == "GNU.sparse.offset" ? p.offset : p.numbytes) = v;
            if (p.offset != kNone && p.numbytes != kNone) {
                if (!append(p.chunks, {p.offset, p.numbytes})) return;
                p.offset = p.numbytes = kNone;
            }
        } else if (key == "GNU.sparse.map") {
            // 0.1: offsets and lengths, in decimal, separated by commas.
            std::uint64_t numbers[2];
            std::size_t count = 0;
            for (std::string_view list = value;;) {
                const std::size_t comma = list.find(',');
                const std::uint64_t v = strictDecimal(list.substr(0, comma));
                if (v == kNone) {
                    p.mapDamaged = true;
                    break;
                }
                numbers[count++] = v;
                if (count == 2) {
                    if (!append(p.chunks, {numbers[0], numbers[1]})) return;
                    count = 0;
                }
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
            if (count != 0) p.mapDamaged = true;
        } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
            p.realSize = lenientDecimal(value, kNone);
        } else if (key == "GNU.sparse.major") {
            p.major = lenientDecimal(value, kNone);
        } else if (key == "GNU.sparse.name") {
            if (!charge(value.size())) return;
            p.sparseName.assign(value);
        }
    }
}

// Decimal lines at the start of the stored bytes, padded to a whole block:
// the count of chunks, then each chunk's offset and length. libarchive
// passes lines that start with '#' and reads an empty line as 0.
bool TarReader::sparseOneMap(std::uint64_t limit, std::uint64_t& used, ScanFailure& why) {
    why = ScanFailure::DamagedArchive;
    used = 0;
    std::uint64_t count = kNone, offset = kNone;
    char line[kLongestMapLine];
    std::size_t length = 0;
    for (;;) {
        unsigned char block[kBlock];
        if (used + kBlock > limit || !in_.take(block, kBlock)) return false;
        used += kBlock;
        for (const unsigned char c : block) {
            if (c != '\n') {
                if (length == sizeof line) return false;
                line[length++] = static_cast<char>(c);
                continue;
            }
            const std::string_view text(line, length);
            length = 0;
            if (!text.empty() && text[0] == '#') continue;
            const std::uint64_t v = text.empty() ? 0 : strictDecimal(text);
            if (v == kNone) return false;
            if (count == kNone) {
                count = v;
            } else if (offset == kNone) {
                offset = v;
            } else {
                if (!append(map_, {offset, v})) {
                    why = ScanFailure::OutOfMemory;
                    return false;
                }
                offset = kNone;
            }
            if (map_.size() == count && offset == kNone) return true;
        }
    }
}

TarReader::Next TarReader::next(ScanFailure& why) {
    const auto failedWith = [&](ScanFailure reason) {
        why = outOfMemory_ ? ScanFailure::OutOfMemory : in_.shortBy(reason);
        name_.clear();
        return Next::Fatal;
    };
    const auto skipped = [&] {
        why = ScanFailure::DamagedArchive;
        return Next::Skipped;
    };
    // What is left of the member before: its bytes, then its padding.
    if (!data_.skipRest() || !in_.skip(padding_)) return failedWith(ScanFailure::DamagedArchive);
    padding_ = 0;
    for (;;) {
        unsigned char h[kBlock];
        if (haveHeader_) {
            std::memcpy(h, header_, kBlock);
            haveHeader_ = false;
        } else {
            bool ended = false;
            if (!readBlock(h, ended)) {
                // The bytes end between entries: as good as the end blocks.
                if (ended) return Next::End;
                return failedWith(ScanFailure::DamagedArchive);
            }
        }
        if (allZero(h, kBlock)) {
            // End blocks inside what a longer reading of a member's size
            // held, after a shorter one was taken: an archive in that
            // member, read here as entries. The archive goes on after it.
            if (in_.taken() > resumeAt_ || !in_.skip(resumeAt_ - in_.taken())) return Next::End;
            resumeAt_ = 0;
            continue;
        }
        if (!checksumMatches(h)) {
            pending_ = Pending{};
            if (seenHeader_) return skipped();
            // The first header is damaged: GNU tar searches on, block by
            // block, for one that checks out, and reads the archive from
            // there. Bytes with none before the end, or before a block of
            // zeros, are no tar.
            for (;;) {
                bool ended = false;
                if (!readBlock(header_, ended)) return ended ? Next::NotOne : failedWith(ScanFailure::DamagedArchive);
                if (allZero(header_, kBlock)) return Next::NotOne;
                if (checksumMatches(header_)) break;
            }
            seenHeader_ = true;
            haveHeader_ = true;
            return skipped();
        }
        seenHeader_ = true;
        const char type = static_cast<char>(h[156]);
        const std::uint64_t own = number(h + 124, 12);

        if (type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K') {
            // A header of its own for the next entry (or, 'g', for all), of
            // the size its own header gives: pax records ('X' is Solaris's
            // name for them), a long name, a long link name.
            if (own == kNone) {
                pending_ = Pending{};
                return skipped();
            }
            if (own > kLongestHeader) return failedWith(ScanFailure::DamagedArchive);
            if (!charge(own)) return failedWith(ScanFailure::OutOfMemory);
            text_.assign(static_cast<std::size_t>(own), '\0');
            if (!in_.take(reinterpret_cast<unsigned char*>(text_.data()), text_.size()) || !in_.skip(padOf(own))) {
                return failedWith(ScanFailure::DamagedArchive);
            }
            if (type == 'L') {
                std::string path = field(reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
                if (!charge(path.size())) return failedWith(ScanFailure::OutOfMemory);
                pending_.path = std::move(path);
                pending_.hasPath = true;
            } else if (type != 'K') {
                paxRecords(text_, type == 'g');
            }
            std::string().swap(text_);
            if (outOfMemory_) return failedWith(ScanFailure::OutOfMemory);
            continue;
        }

        // The entry's name.
        const bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
        std::string name = field(h, 100);
        if (posix && h[345] != 0) name = field(h + 345, 155) + "/" + name;
        if (pending_.hasPath) name = std::move(pending_.path);
        if (!pending_.sparseName.empty()) name = std::move(pending_.sparseName);

        // Its stored size as GNU tar reads it (a pax size it can read, a
        // global one, the header's) and as libarchive does (the last pax
        // size, read as far as it goes, or the header's). When they differ
        // the member ends at the shorter if a header follows it.
        std::uint64_t gnu = pending_.strictSize != kNone ? pending_.strictSize
                            : globalSize_ != kNone       ? globalSize_
                                                         : own;
        std::uint64_t lib = pending_.sizeGiven ? pending_.lenientSize : own;
        if (gnu == kNone) gnu = lib;
        if (lib == kNone) lib = gnu;
        if (gnu == kNone) {
            pending_ = Pending{};
            return skipped();
        }
        std::vector<std::uint64_t> readings{std::min(gnu, lib), std::max(gnu, lib)};
        if (readings[0] == readings[1]) readings.pop_back();

        // Where its stored bytes go, for a sparse one.
        map_.clear();
        bool sparse = false, damaged = false, outOfOrder = false;
        std::uint64_t realSize = kNone, mapBytes = 0;
        if (type == 'S') {
            // GNU's old form: four chunks in the header, 21 in each
            // extension block after it. libarchive ends a block's chunks at
            // the first whose offset is empty, and reads every extension
            // block; GNU tar ends at the first empty length and reads no
            // block after it, so it places fewer of the stored bytes.
            sparse = true;
            realSize = number(h + 483, 12);
            const auto entries = [&](const unsigned char* p, int count) {
                for (int i = 0; i < count && p[0] != 0; ++i, p += 24) {
                    const std::uint64_t offset = number(p, 12), length = number(p + 12, 12);
                    if (offset == kNone || length == kNone) damaged = true;
                    if (!damaged && !append(map_, {offset, length})) return false;
                }
                return true;
            };
            if (!entries(h + 386, 4)) return failedWith(ScanFailure::OutOfMemory);
            for (bool more = h[482] != 0; more;) {
                unsigned char extension[kBlock];
                if (!in_.take(extension, kBlock)) return failedWith(ScanFailure::DamagedArchive);
                if (!entries(extension, 21)) return failedWith(ScanFailure::OutOfMemory);
                more = extension[504] != 0;
            }
            // No chunk at all: libarchive reads the stored bytes as they are.
            if (map_.empty() && !damaged && !append(map_, {0, gnu})) return failedWith(ScanFailure::OutOfMemory);
        } else if (pending_.major != kNone && pending_.major >= 1) {
            // 1.0: GNU tar takes any major version from 1 on.
            sparse = true;
            realSize = pending_.realSize;
            ScanFailure mapWhy = ScanFailure::None;
            if (!sparseOneMap(readings.back(), mapBytes, mapWhy)) {
                if (mapWhy == ScanFailure::OutOfMemory || in_.failed()) return failedWith(mapWhy);
                damaged = true;
            }
        } else if (!pending_.chunks.empty() || pending_.mapDamaged) {
            sparse = true;
            realSize = pending_.realSize;
            damaged = pending_.mapDamaged;
            map_ = std::move(pending_.chunks);
        }

        std::uint64_t stored = readings.back(), size = stored;
        std::vector<std::uint64_t> shorter(readings.begin(), readings.end() - 1);
        if (sparse) {
            // The chunks in order, none overlapping the one before. Empty
            // ones place nothing, wherever they are, but give the member's
            // end when no real size does.
            std::uint64_t total = 0, reach = 0, placed = 0, aligned = 0;
            std::size_t kept = 0;
            for (const Chunk& c : map_) {
                if (c.offset > kNone - c.size || c.size > kNone / 2) damaged = true;
                if (damaged) break;
                reach = std::max(reach, c.offset + c.size);
                if (c.size == 0) continue;
                if (c.offset < placed) outOfOrder = true;  // before or over one stored ahead of it
                placed = std::max(placed, c.offset + c.size);
                aligned = total == 0 ? c.size : aligned + padOf(aligned) + c.size;
                total += c.size;
                map_[kept++] = c;
            }
            map_.resize(kept);
            // libarchive reads the chunks one after another; GNU tar starts
            // each at a block. They differ when a chunk before the last does
            // not fill its blocks: the reading the stored size holds exactly
            // is taken, libarchive's when both or neither do.
            const auto holds = [&](std::uint64_t bytes) {
                return std::find(readings.begin(), readings.end(), bytes + mapBytes) != readings.end();
            };
            const bool blockAligned = !damaged && aligned != total && holds(aligned) && !holds(total);
            if (blockAligned) total = aligned;
            // Put in order, the map is held twice over.
            if (outOfOrder && !charge(kept * (2 * sizeof(Chunk) + sizeof(std::uint64_t)))) {
                return failedWith(ScanFailure::OutOfMemory);
            }
            size = realSize != kNone ? realSize : reach;
            if (placed > size || total + mapBytes > readings.back()) damaged = true;
            if (damaged) {
                // Read past as GNU tar frames it, and reported.
                data_.start(gnu >= mapBytes ? gnu - mapBytes : 0, {});
                padding_ = padOf(gnu);
                pending_ = Pending{};
                map_.clear();
                return skipped();
            }
            // The stored bytes end after the chunks, as libarchive reads
            // them, or where a reading of the stored size has them end, as
            // GNU tar reads them, when no header follows the chunks.
            shorter.assign(1, total);
            for (const std::uint64_t r : readings) {
                if (r > total + mapBytes) shorter.push_back(r - mapBytes);
            }
            stored = shorter.back();
            shorter.pop_back();
            padding_ = padOf(stored);
            data_.start(stored, std::move(shorter), Layout{size, std::move(map_), outOfOrder, blockAligned});
        } else {
            padding_ = padOf(stored);
            data_.start(stored, std::move(shorter));
        }

        pending_ = Pending{};
        map_ = {};
        held_.shrinkTo(footprint());
        // Folders, links, devices and FIFOs hold nothing to scan; anything
        // with bytes is a member.
        if (size == 0 && stored == 0) continue;
        name_ = std::move(name);
        return Next::Entry;
    }
}

std::unique_ptr<EntryReader> openTar(const ReaderInput& in) { return std::make_unique<TarReader>(in.source, in.memory); }

}  // namespace vorlane::unpack
