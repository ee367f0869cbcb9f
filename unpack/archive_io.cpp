#include "unpack/archive_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <initializer_list>
#include <string_view>

namespace vorlane::unpack {
namespace {

constexpr std::size_t kZeroBlock = 64 << 10;
const unsigned char kZeros[kZeroBlock] = {};

bool mentions(const char* text, std::initializer_list<std::string_view> words) {
    if (text == nullptr) return false;
    const std::string_view t(text);
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != t.npos; });
}

la_ssize_t readSource(::archive* a, void* data, const void** block) {
    auto* source = static_cast<Source*>(data);
    const unsigned char* bytes = nullptr;
    const ssize_t got = source->read(&bytes);
    if (got < 0) {
        archive_set_error(a, EIO, "%s", failureReason(source->failure()).data());
        return -1;
    }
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
    auto* source = static_cast<Source*>(data);
    const std::int64_t end = lengthOf(*source);
    const std::int64_t at = source->seek(offset, whence);
    if (at < 0 || end < 0 || at <= end) return at;
    return source->seek(end, SEEK_SET);
}

// A skip reports only the bytes that are there to skip.
la_int64_t skipSource(::archive*, void* data, la_int64_t request) {
    auto* source = static_cast<Source*>(data);
    const std::int64_t from = source->seek(0, SEEK_CUR);
    const std::int64_t end = lengthOf(*source);
    if (from < 0 || end < 0 || request < 0) return 0;
    const std::int64_t skipped = std::min<std::int64_t>(request, std::max<std::int64_t>(end - from, 0));
    if (source->seek(from + skipped, SEEK_SET) < 0) return 0;
    return skipped;
}

}  // namespace

ArchiveReader::ArchiveReader(Source& source) : archive_(archive_read_new()), source_(source) {}

ArchiveReader::~ArchiveReader() {
    if (archive_ != nullptr) archive_read_free(archive_);
}

bool ArchiveReader::enable(int (*enabler)(::archive*)) { return archive_ != nullptr && enabler(archive_) == ARCHIVE_OK; }


ArchiveReader::Opened ArchiveReader::open(ScanFailure& why) {
    archive_read_set_callback_data(archive_, &source_);
    archive_read_set_read_callback(archive_, readSource);
    if (source_.seekable()) {
        archive_read_set_seek_callback(archive_, seekSource);
        archive_read_set_skip_callback(archive_, skipSource);
    }
    if (archive_read_open1(archive_) == ARCHIVE_OK) return Opened::Yes;
    if (source_.failure() != ScanFailure::None) {
        why = source_.failure();
        return Opened::Failed;
    }
    // Not recognised after all: the bytes only looked packed.
    // (libarchive says so with EILSEQ, its ARCHIVE_ERRNO_FILE_FORMAT.)
    if (archive_errno(archive_) == EILSEQ) return Opened::NotRecognized;
    why = classify(archive_);
    return Opened::Failed;
}

std::string entryName(::archive_entry* entry, unsigned index) {
    if (const char* name = archive_entry_pathname(entry)) return name;
    if (const char* name = archive_entry_pathname_utf8(entry)) return name;
    std::string byIndex(1, '#');
    byIndex += std::to_string(index);
    return byIndex;
}

ScanFailure classify(::archive* a) {
    const char* why = archive_error_string(a);
    if (archive_errno(a) == ENOMEM) return ScanFailure::OutOfMemory;
    if (mentions(why, {"assphrase", "ncrypt", "assword"})) return ScanFailure::PasswordProtected;
    if (mentions(why, {"nsupported", "not supported", "Unknown codec", "nknown filter"})) {
        return ScanFailure::UnsupportedArchive;
    }
    return ScanFailure::DamagedArchive;
}

EntryData::EntryData(::archive* a, ::archive_entry* entry)
    : archive_(a),
      declared_(entry != nullptr && archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1),
      sparse_(entry != nullptr && archive_entry_sparse_count(entry) > 0) {}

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
            ended_ = true;
            // Fewer bytes than the header said, and no hole to explain them.
            if (!sparse_ && declared_ >= 0 && position_ < declared_) damaged_ = true;
            continue;
        }
        if (r == ARCHIVE_FATAL || r == ARCHIVE_FAILED) {
            ended_ = true;
            sparse_ = false;
            fatal_ = r == ARCHIVE_FATAL;
            return fail(classify(archive_));
        }
        // A warning still hands over a valid last block: it is looked at,
        // and the entry is damaged.
        if (r == ARCHIVE_WARN) {
            damaged_ = true;
            ended_ = true;
            sparse_ = false;
        }
        if (size == 0) continue;
        // A block that starts past where the last one ended leaves a hole.
        if (offset > position_ && !damaged_) sparse_ = true;
        pending_ = static_cast<const unsigned char*>(data);
        pendingSize_ = size;
        pendingOffset_ = std::max<std::int64_t>(offset, position_);
    }
}

}  // namespace vorlane::unpack
