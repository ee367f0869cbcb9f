// The glue to libarchive: a reader over one of our sources, opened with
// only the reader of one format, whose callbacks tell it the truth about
// the bytes; its entries that carry data, one by one, as every reader of
// entries gives them; an entry's data as a source; and what its failures
// mean. The same reader runs in this process and in a worker.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/source.h"

struct archive;
struct archive_entry;

namespace vorlane::unpack {

class EntryData;

class ArchiveReader : public EntryReader {
public:
    // `enabler` turns on libarchive's reader of the format.
    ArchiveReader(Source& source, int (*enabler)(::archive*));
    ~ArchiveReader() override;
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    enum class Opened { Yes, NotRecognized, Failed };
    // Opens the reader on the source; the reason when it failed. A reader
    // that does not answer ARCHIVE_OK when it is turned on is not used:
    // such a reader may mean starting another program, which is never done.
    Opened open(ScanFailure& why);

    // The next entry that carries data, the reader opened first when it
    // was not. Folders, symbolic links, devices and FIFOs carry none: they
    // are passed over, neither members nor damage. Regular files are read,
    // hard links among them (some forms give a link's data with it), and
    // entries of no stated type. After an entry whose data it cannot read
    // to its end, the archive can be read no further.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    Source& data() override;
    bool encrypted() const override;
    bool unproven() const override { return openTried_ && entries_ == 0; }
    ::archive_entry* entry() const { return entry_; }
    // How many entries were read so far, with data or without.
    unsigned entries() const { return entries_; }

    // Why the reader failed, from what it tells in numbers: the input's
    // own failure, its error number (ENOMEM) and the encryption it saw;
    // anything else is damage.
    ScanFailure failure() const;
    // Why the current entry's data failed with `result` (ARCHIVE_FAILED or
    // ARCHIVE_FATAL), `handed` telling whether any of it was handed over.
    // libarchive gives no number that tells a method it does not read from
    // damaged data. An entry it gives up on with ARCHIVE_FAILED (this
    // entry cannot be read, the archive reads on) before handing a byte,
    // while the input goes on, is taken as a method it does not read: so
    // zip's shrink, implode and unknown methods come out. Damage leaves it
    // lost in the archive, which is ARCHIVE_FATAL, and so does a method 7z
    // archives name that it does not know: those are damaged.
    ScanFailure dataFailure(int result, bool handed) const;

    ::archive* get() const { return archive_; }
    bool ok() const { return archive_ != nullptr; }

    static constexpr std::size_t kVolumeHead = 136;
    // What the callbacks see of the input.
    struct Input {
        explicit Input(Source& from) : source(from) {}
        Source& source;
        std::uint64_t position = 0;  // where the next read starts
        bool ended = false;          // the last read met the end, and nothing was sought since
        // The head of an ISO 9660 image's first volume descriptor, as it
        // went by, and which of its bytes did.
        unsigned char volume[kVolumeHead] = {};
        std::bitset<kVolumeHead> volumeSeen;
    };

private:
    // An ISO 9660 image shorter than the volume its descriptor gives: the
    // files libarchive found may all be there, but 7z fails on it.
    ScanFailure volumeCutShort();

    ::archive* archive_;
    int (*enabler_)(::archive*);
    Input input_;
    ::archive_entry* entry_ = nullptr;
    std::unique_ptr<EntryData> data_;
    std::string name_;
    unsigned entries_ = 0;
    bool openTried_ = false;
    bool opened_ = false;
};

// An entry's name in the locale's character set, else in UTF-8, else "#N"
// for the `index`-th entry, so that every member can be named.
std::string entryName(::archive_entry* entry, unsigned index);

// The data of the reader's current entry. Holes in a sparse entry read as
// zeros, marked as holes. An entry that ends before the size its header
// gave is damaged. The archive's own errors are kept for the caller.
class EntryData : public Source {
public:
    explicit EntryData(ArchiveReader& reader);
    ssize_t read(const unsigned char** block) override;
    bool hole() const override { return hole_; }

    // The reader said the data it handed over was not right (a checksum or
    // a length), or it cannot go on with this archive at all.
    bool damaged() const override { return damaged_; }
    bool fatal() const { return fatal_; }

private:
    ArchiveReader& reader_;
    ::archive* archive_;
    std::int64_t declared_;  // the size the header gives, or -1
    bool sparse_;
    std::int64_t position_ = 0;
    const unsigned char* pending_ = nullptr;  // the block to hand over next
    std::size_t pendingSize_ = 0;
    std::int64_t pendingOffset_ = 0;  // where it lies; zeros come first up to there
    bool ended_ = false;
    bool hole_ = false;
    bool damaged_ = false;
    bool fatal_ = false;
};

}  // namespace vorlane::unpack
