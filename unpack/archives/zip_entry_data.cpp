/*
 * Builds the chain of sources that turns one zip entry's packed bytes into its contents, and
 * checks the result against the entry's CRC and size. The constructor picks the chain by method:
 * packed bytes from memory or the file, a decoder over them unless they are stored, and a Checked
 * on top, except for deflate, which read() checks itself. Each source reads from the one before by
 * reference, so the object owns them all. When no chain can be built, failure_ is set and read()
 * returns -1.
 */
#include "unpack/archives/zip_entry_data.h"

#include <cstring>
#include <vector>

#include "scan/file_read.h"
#include "unpack/codecs/bzip2_source.h"
#include "unpack/codecs/deflate64_source.h"
#include "unpack/codecs/lzma_source.h"
#include "unpack/core/bytes.h"

namespace vorlane::unpack {

ZipEntryData::ZipEntryData(int fd, const ZipEntry& entry, std::uint64_t dataStart, MemoryChain& chain,
                           std::atomic<std::uint64_t>* counted, const unsigned char* inMemory,
                           const std::atomic<bool>* cancel)
    : expectedCrc_(entry.crc), expectedSize_(entry.size), unchecked_(entry.unchecked) {
    // The packed bytes [from, from + length): from the window, or the file.
    const auto packed = [&](std::uint64_t from, std::uint64_t length) -> std::unique_ptr<Source> {
        // `from` is an offset in the file while inMemory starts at dataStart, so LZMA data at
        // dataStart + 9 is read from inMemory + 9.
        if (inMemory != nullptr) return std::make_unique<MemorySource>(inMemory + (from - dataStart), static_cast<std::size_t>(length));
        auto range = std::make_unique<RangeSource>(fd, from, length, counted);
        range->stopWhen(cancel);
        return range;
    };
    switch (static_cast<ZipMethod>(entry.method)) {
        case ZipMethod::Stored:
            packed_ = packed(dataStart, entry.packedSize);
            checked_ = std::make_unique<Checked>(*packed_, entry.crc, entry.size);
            // Returns before the shared last line, which would dereference decoded_, null here.
            return;
        case ZipMethod::Deflate: {
            packed_ = packed(dataStart, entry.packedSize);
            auto inflated = std::make_unique<InflateSource>(*packed_, InflateSource::Framing::Raw);
            // Taken before the move; the object stays where it is, so the pointer holds as long as
            // decoded_ does.
            inflated_ = inflated.get();
            decoded_ = std::move(inflated);
            return;
        }
        case ZipMethod::Deflate64:
            packed_ = packed(dataStart, entry.packedSize);
            decoded_ = std::make_unique<Deflate64Source>(*packed_);
            break;
        case ZipMethod::Bzip2:
            packed_ = packed(dataStart, entry.packedSize);
            decoded_ = std::make_unique<Bzip2Source>(*packed_);
            break;
        case ZipMethod::Xz:
            packed_ = packed(dataStart, entry.packedSize);
            decoded_ = std::make_unique<LzmaSource>(*packed_, Kind::Xz, chain);
            break;
        case ZipMethod::Lzma: {
            // A version, the length of the properties, then the properties a
            // .lzma header holds; the length follows from the entry.
            unsigned char head[9];
            // The length test comes first: it keeps the copy inside the packed bytes and the
            // subtraction of 9 below from wrapping.
            const bool headRead = entry.packedSize >= sizeof head &&
                                  (inMemory != nullptr ? (std::memcpy(head, inMemory, sizeof head), true)
                                                       : readFully(fd, head, sizeof head, dataStart) == static_cast<ssize_t>(sizeof head));
            if (!headRead || le16(head + 2) != 5) {
                failure_ = ScanFailure::DamagedArchive;
                return;
            }
            std::vector<unsigned char> header(head + 4, head + 9);
            const bool endMarked = (entry.flags & 0x2) != 0;
            // The size goes in as eight bytes, lowest first: 300 gives 2C 01 and six zeros. All FF
            // means unknown in a .lzma header, so the decoder goes by the end marker.
            for (int i = 0; i < 8; ++i) {
                header.push_back(endMarked || entry.unchecked ? 0xFF : static_cast<unsigned char>(entry.size >> (8 * i)));
            }
            packed_ = packed(dataStart + sizeof head, entry.packedSize - sizeof head);
            header_ = std::make_unique<PrefixedSource>(std::move(header), *packed_);
            decoded_ = std::make_unique<LzmaSource>(*header_, Kind::Lzma, chain);
            break;
        }
        default:
            failure_ = ScanFailure::UnsupportedArchive;
            return;
    }
    checked_ = std::make_unique<Checked>(*decoded_, entry.crc, entry.size);
}

ZipEntryData::~ZipEntryData() = default;

ssize_t ZipEntryData::read(const unsigned char** block) {
    Source* from = inflated_ != nullptr ? static_cast<Source*>(inflated_) : checked_.get();
    if (from == nullptr) return -1;
    const ssize_t got = from->read(block);
    if (got < 0) return fail(from->failure());
    // The inflater's CRC and count are final only at the end, so a caller that stops earlier sees
    // no damage reported.
    if (got == 0 && inflated_ != nullptr && !unchecked_) {
        damaged_ = inflated_->crc() != expectedCrc_ || inflated_->produced() != expectedSize_;
    }
    return got;
}

bool ZipEntryData::drained() const {
    const Source* from = inflated_ != nullptr ? static_cast<const Source*>(inflated_) : checked_.get();
    return failure_ == ScanFailure::None && from != nullptr && from->drained();
}

// For an unchecked entry neither check counts, though Checked still runs.
bool ZipEntryData::damaged() const { return damaged_ || (!unchecked_ && checked_ && checked_->damaged()); }

}  // namespace vorlane::unpack
