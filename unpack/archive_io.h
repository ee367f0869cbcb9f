// The glue to libarchive: a reader over one of our sources, opened with
// only the readers asked for, whose callbacks tell it the truth about the
// bytes; an entry's data as a source; and what its errors mean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scan/scan_file.h"
#include "unpack/source.h"

struct archive;
struct archive_entry;

namespace vorlane::unpack {

class ArchiveReader {
public:
    explicit ArchiveReader(Source& source);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Turns a reader on. False when it does not answer ARCHIVE_OK: such a
    // reader may mean starting another program, which is never done.
    bool enable(int (*enabler)(::archive*));

    enum class Opened { Yes, NotRecognized, Failed };
    // Opens the reader on the source; the reason when it failed.
    Opened open(ScanFailure& why);

    ::archive* get() const { return archive_; }
    bool ok() const { return archive_ != nullptr; }

private:
    ::archive* archive_;
    Source& source_;
};

// Why a libarchive reader failed, from what it says.
ScanFailure classify(::archive* a);

// An entry's name in the locale's character set, else in UTF-8, else "#N"
// for the `index`-th entry, so that every member can be named.
std::string entryName(::archive_entry* entry, unsigned index);

// The data of the current entry of an archive reader. Holes in a sparse
// entry read as zeros, marked as holes. An entry that ends before the size
// its header gave is damaged. The archive's own errors are kept for the
// caller.
class EntryData : public Source {
public:
    EntryData(::archive* a, ::archive_entry* entry);
    ssize_t read(const unsigned char** block) override;
    bool hole() const override { return hole_; }

    // The reader said the data it handed over was not right (a checksum or
    // a length), or it cannot go on with this archive at all.
    bool damaged() const override { return damaged_; }
    bool fatal() const { return fatal_; }

private:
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
