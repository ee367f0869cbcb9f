/*
 * Feeds the bytes of a Source to libarchive and hands its entries back one at a time, each with
 * its data as another Source. Opening registers callbacks that read, seek and skip on the shared
 * Input, which tracks the position, whether the end was met and the head of an ISO volume
 * descriptor. Each call of next() drops the previous entry's data, asks for a header and wraps a
 * data-bearing entry in an EntryData, so a caller must finish with one entry before asking for the
 * next. The failure methods turn libarchive's results, together with the Source's own failure,
 * into scan reasons.
 */
#include "unpack/archives/archive_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "unpack/core/bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kZeroBlock = 64 << 10;
const unsigned char kZeros[kZeroBlock] = {};
// Where an ISO 9660 image's first volume descriptor lies.
constexpr std::uint64_t kVolumeAt = 16 * 2048;

// Keeps what a block holds of the head of the first volume descriptor.
void noteVolume(ArchiveReader::Input& input, const unsigned char* bytes, std::size_t size) {
    // Only the overlap of the block with bytes 32768 to 32903 is kept. A block of 4096 bytes at
    // position 30720 gives from = 32768 and to = 32904, so copying starts at bytes[2048]. Without
    // overlap, or with an empty block, from is not below to and nothing is read.
    const std::uint64_t from = std::max(input.position, kVolumeAt);
    const std::uint64_t to = std::min(input.position + size, kVolumeAt + ArchiveReader::kVolumeHead);
    for (std::uint64_t at = from; at < to; ++at) {
        input.volume[at - kVolumeAt] = bytes[at - input.position];
        input.volumeSeen.set(at - kVolumeAt);
    }
}

la_ssize_t readSource(::archive* a, void* data, const void** block) {
    auto* input = static_cast<ArchiveReader::Input*>(data);
    const unsigned char* bytes = nullptr;
    const ssize_t got = input->source.read(&bytes);
    if (got < 0) {
        archive_set_error(a, EIO, "%s", failureReason(input->source.failure()).data());
        return -1;
    }
    input->ended = got == 0;
    // Must come before the position moves on, since the block's bytes are placed by where the
    // block starts.
    noteVolume(*input, bytes, static_cast<std::size_t>(got));
    input->position += static_cast<std::uint64_t>(got);
    *block = bytes;
    return got;
}

// The length of a seekable source, its position left as it was; -1 when
// it cannot be told.
std::int64_t lengthOf(Source& source) {
    const std::int64_t here = source.seek(0, SEEK_CUR);
    if (here < 0) return -1;
    const std::int64_t end = source.seek(0, SEEK_END);
    source.seek(here, SEEK_SET);
    return end;
}

// Seeks stay within the source: a position past its end is its end, so
// the reader meets the end where the bytes end.
la_int64_t seekSource(::archive*, void* data, la_int64_t offset, int whence) {
    auto* input = static_cast<ArchiveReader::Input*>(data);
    input->ended = false;
    Source* source = &input->source;
    // Taken before the seek proper: lengthOf() puts the position back, so an offset relative to
    // the current place still counts from there. In a source of 1000 bytes, a seek to 1500 lands
    // at 1000. With an unknown length nothing is clamped.
    const std::int64_t end = lengthOf(*source);
    std::int64_t at = source->seek(offset, whence);
    if (at >= 0 && end >= 0 && at > end) at = source->seek(end, SEEK_SET);
    if (at >= 0) input->position = static_cast<std::uint64_t>(at);
    return at;
}

// A skip reports only the bytes that are there to skip.
la_int64_t skipSource(::archive*, void* data, la_int64_t request) {
    auto* input = static_cast<ArchiveReader::Input*>(data);
    Source* source = &input->source;
    const std::int64_t from = source->seek(0, SEEK_CUR);
    const std::int64_t end = lengthOf(*source);
    // An answer of 0 means nothing was skipped, and libarchive then reads its way forward instead.
    if (from < 0 || end < 0 || request < 0) return 0;
    // At 900 of 1000 bytes, a request for 500 skips 100. The inner max keeps a position already
    // past the end from giving a negative skip.
    const std::int64_t skipped = std::min<std::int64_t>(request, std::max<std::int64_t>(end - from, 0));
    if (source->seek(from + skipped, SEEK_SET) < 0) return 0;
    input->position = static_cast<std::uint64_t>(from + skipped);
    return skipped;
}

}  // namespace

ArchiveReader::ArchiveReader(Source& source, int (*enabler)(::archive*))
    : archive_(archive_read_new()), enabler_(enabler), input_{source} {}

ArchiveReader::~ArchiveReader() {
    data_.reset();
    if (archive_ != nullptr) archive_read_free(archive_);
}

// Valid only after next() answered Entry, and only until next() is called again, which destroys
// the object.
Source& ArchiveReader::data() { return *data_; }

ArchiveReader::Opened ArchiveReader::open(ScanFailure& why) {
    if (archive_ == nullptr) {
        why = ScanFailure::OutOfMemory;
        return Opened::Failed;
    }
    if (enabler_ == nullptr || enabler_(archive_) != ARCHIVE_OK) {
        why = ScanFailure::UnsupportedArchive;
        return Opened::Failed;
    }
    // Set before libarchive sees the input, so that next() does not open a second time after a
    // failure here. The two failures above leave it unset, which keeps unproven() false for them.
    openTried_ = true;
    // libarchive keeps this pointer into the object for as long as it reads, so the reader must
    // stay where it is in memory.
    archive_read_set_callback_data(archive_, &input_);
    archive_read_set_read_callback(archive_, readSource);
    if (input_.source.seekable()) {
        archive_read_set_seek_callback(archive_, seekSource);
        archive_read_set_skip_callback(archive_, skipSource);
    }
    if (archive_read_open1(archive_) == ARCHIVE_OK) {
        opened_ = true;
        return Opened::Yes;
    }
    // Not recognised after all: the bytes only looked packed.
    // (libarchive says so with EILSEQ, its ARCHIVE_ERRNO_FILE_FORMAT.)
    if (input_.source.failure() == ScanFailure::None && archive_errno(archive_) == EILSEQ) return Opened::NotRecognized;
    why = failure();
    return Opened::Failed;
}

ArchiveReader::Next ArchiveReader::next(ScanFailure& why) {
    if (!opened_) {
        if (openTried_ || archive_ == nullptr) return Next::Fatal;
        switch (open(why)) {
            case Opened::Yes: break;
            case Opened::NotRecognized: return Next::NotOne;
            case Opened::Failed: return Next::Fatal;
        }
    }
    // Asked before data_ is dropped, as the reason lives there. Because data_ is kept on this
    // path, every later call gives the same answer.
    if (data_ != nullptr && data_->fatal()) {
        why = data_->failure();
        name_.clear();
        return Next::Fatal;
    }
    data_.reset();
    for (;;) {
        entry_ = nullptr;
        const int r = archive_read_next_header(archive_, &entry_);
        if (r == ARCHIVE_EOF) {
            why = volumeCutShort();
            name_.clear();
            return why == ScanFailure::None ? Next::End : Next::Fatal;
        }
        // ARCHIVE_WARN is not in this list: a header read with a warning is still taken as an
        // entry.
        if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED || r == ARCHIVE_FATAL) {
            entry_ = nullptr;
            why = failure();
            name_.clear();
            return r == ARCHIVE_RETRY ? Next::Skipped : r == ARCHIVE_FAILED ? Next::Failed : Next::Fatal;
        }
        // Counted before the type is looked at, so folders count too: an unnamed file after one
        // folder becomes "#2". A single header of whatever type also ends unproven().
        ++entries_;
        const auto type = archive_entry_filetype(entry_);
        if (type != AE_IFREG && type != 0) continue;
        // Named from the header at hand, before the data is read.
        name_ = entryName(entry_, entries_);
        data_ = std::make_unique<EntryData>(*this);
        return Next::Entry;
    }
}

ScanFailure ArchiveReader::volumeCutShort() {
    if ((archive_format(archive_) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ISO9660) return ScanFailure::None;
    const unsigned char* d = input_.volume;
    // The primary volume descriptor: the volume's size in blocks at 80,
    // the block's size at 128, little-endian first.
    if (!input_.volumeSeen.all() || d[0] != 1 || std::memcmp(d + 1, "CD001", 5) != 0) return ScanFailure::None;
    // Widened to 64 bits before multiplying: 3,000,000 blocks of 2048 bytes are 6,144,000,000,
    // more than 32 bits hold.
    const std::uint64_t volume = std::uint64_t{le32(d + 80)} * le16(d + 128);
    std::uint64_t length = 0;
    Source& source = input_.source;
    if (source.seekable()) {
        const std::int64_t end = lengthOf(source);
        if (end < 0) return ScanFailure::None;
        length = static_cast<std::uint64_t>(end);
    } else {
        // What libarchive left unread, read here to tell where it ends.
        length = input_.position;
        const unsigned char* block = nullptr;
        // Reading stops as soon as the length reaches the volume's size. A negative result returns
        // from the body before the increment could add it.
        for (ssize_t got; length < volume && (got = source.read(&block)) != 0; length += static_cast<std::uint64_t>(got)) {
            if (got < 0) return source.failure();
        }
    }
    return length < volume ? ScanFailure::DamagedArchive : ScanFailure::None;
}

bool ArchiveReader::encrypted() const {
    return entry_ != nullptr && (archive_entry_is_data_encrypted(entry_) != 0 || archive_entry_is_metadata_encrypted(entry_) != 0);
}

ScanFailure ArchiveReader::failure() const {
    if (input_.source.failure() != ScanFailure::None) return input_.source.failure();
    if (archive_errno(archive_) == ENOMEM) return ScanFailure::OutOfMemory;
    // Compared with > 0 because libarchive answers with negative numbers when it cannot tell or
    // the format has no such notion.
    if (archive_read_has_encrypted_entries(archive_) > 0) return ScanFailure::PasswordProtected;
    return ScanFailure::DamagedArchive;
}

ScanFailure ArchiveReader::dataFailure(int result, bool handed) const {
    if (input_.source.failure() != ScanFailure::None) return input_.source.failure();
    if (archive_errno(archive_) == ENOMEM) return ScanFailure::OutOfMemory;
    // Asks about the current entry alone, unlike failure(), so another entry's encryption does not
    // explain this one's failure.
    if (encrypted()) return ScanFailure::PasswordProtected;
    if (result == ARCHIVE_FAILED && !handed && !input_.ended) return ScanFailure::UnsupportedArchive;
    return ScanFailure::DamagedArchive;
}

std::string entryName(::archive_entry* entry, unsigned index) {
    // Only a null name leads to the next choice; an empty one is returned as it is.
    if (const char* name = archive_entry_pathname(entry)) return name;
    if (const char* name = archive_entry_pathname_utf8(entry)) return name;
    std::string byIndex(1, '#');
    byIndex += std::to_string(index);
    return byIndex;
}

EntryData::EntryData(ArchiveReader& reader)
    : reader_(reader),
      archive_(reader.get()),
      declared_(reader.entry() != nullptr && archive_entry_size_is_set(reader.entry()) ? archive_entry_size(reader.entry()) : -1),
      sparse_(reader.entry() != nullptr && archive_entry_sparse_count(reader.entry()) > 0) {}

// Each round hands over a waiting block first, then deals with the end, and only then asks
// libarchive for more, since that call may invalidate the block it gave before. With position_ at
// 0 and a block of 1000 bytes at 200000, the reads give zeros of 65536 three times, then 3392,
// then the block, leaving position_ at 201000.
ssize_t EntryData::read(const unsigned char** block) {
    hole_ = false;
    for (;;) {
        if (pending_ != nullptr) {
            if (position_ < pendingOffset_) {
                // A hole before the block: zeros up to it.
                const auto gap = static_cast<std::size_t>(std::min<std::int64_t>(pendingOffset_ - position_, kZeroBlock));
                position_ += static_cast<std::int64_t>(gap);
                *block = kZeros;
                hole_ = true;
                return static_cast<ssize_t>(gap);
            }
            *block = pending_;
            pending_ = nullptr;
            position_ += static_cast<std::int64_t>(pendingSize_);
            return static_cast<ssize_t>(pendingSize_);
        }
        if (ended_) {
            // With a declared size of 100000 and data ending at 30000, two reads give 65536 and
            // 4464 zeros. A declared size of -1 never gets here.
            if (sparse_ && position_ < declared_) {
                // A sparse entry that ends in a hole.
                const auto gap = static_cast<std::size_t>(std::min<std::int64_t>(declared_ - position_, kZeroBlock));
                position_ += static_cast<std::int64_t>(gap);
                *block = kZeros;
                hole_ = true;
                return static_cast<ssize_t>(gap);
            }
            return 0;
        }
        const void* data = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(archive_, &data, &size, &offset);
        if (r == ARCHIVE_RETRY) continue;
        if (r == ARCHIVE_EOF) {
            // The next round returns 0 as for a whole entry, so a short one is told apart only by
            // damaged().
            ended_ = true;
            // Fewer bytes than the header said, and no hole to explain them.
            if (!sparse_ && declared_ >= 0 && position_ < declared_) damaged_ = true;
            continue;
        }
        if (r == ARCHIVE_FATAL || r == ARCHIVE_FAILED) {
            ended_ = true;
            // Keeps later reads from padding the failed entry with zeros up to its declared size.
            sparse_ = false;
            fatal_ = r == ARCHIVE_FATAL;
            return fail(reader_.dataFailure(r, position_ > 0));
        }
        // A warning still hands over a valid last block: it is looked at,
        // and the entry is damaged.
        if (r == ARCHIVE_WARN) {
            // Ending here does not lose the block: it is set as pending below, and pending blocks
            // go out before ended_ is looked at. Setting damaged_ first also keeps the test for
            // holes below from turning sparse_ on again.
            damaged_ = true;
            ended_ = true;
            sparse_ = false;
        }
        // Handing over an empty block would return 0, which a caller takes for the end of the
        // data.
        if (size == 0) continue;
        // A block that starts past where the last one ended leaves a hole.
        if (offset > position_ && !damaged_) sparse_ = true;
        pending_ = static_cast<const unsigned char*>(data);
        pendingSize_ = size;
        // A block said to start before position_ is placed at position_, so an offset of 100 at
        // position 500 becomes 500 and the gap is never negative.
        pendingOffset_ = std::max<std::int64_t>(offset, position_);
    }
}

}  // namespace vorlane::unpack
