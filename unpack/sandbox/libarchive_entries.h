// libarchive's reader of one format, or the reader of a file system, as a
// reader of entries: in a worker of its own when there are workers, so
// that the readers' loops, allocations and faults stay there, else in
// this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unpack/archives/archive_io.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/budget.h"
#include "unpack/core/file_work.h"
#include "unpack/core/formats.h"
#include "unpack/core/reader_input.h"
#include "unpack/core/source.h"
#include "unpack/images/image_entries.h"
#include "unpack/images/span_source.h"
#include "unpack/sandbox/worker.h"

namespace vorlane::unpack {

class LibarchiveEntries : public EntryReader {
public:
    // The memory the format's reader takes beyond what the budget counts
    // is held from the start, or the reader fails for want of it.
    explicit LibarchiveEntries(const ReaderInput& in);

    Next next(ScanFailure& why) override;
    const std::string& name() const override { return reader_ != nullptr && named_ ? reader_->name() : unnamed_; }
    Source& data() override { return reader_->data(); }
    bool verbatim() const override { return format_.verbatim; }
    bool encrypted() const override { return reader_ != nullptr && reader_->encrypted(); }
    bool unproven() const override { return reader_ != nullptr && reader_->unproven(); }
    const std::vector<Place>* places(int& fd, std::uint64_t& base) const override;

private:
    // The first answer: the reader opened in a worker, or here.
    Next open(ScanFailure& why);
    // A file system read here, when no worker can be had.
    Next openImageHere(ScanFailure& why);

    const Format& format_;
    Source& source_;
    Reservation estimate_;
    bool reserved_;
    std::function<bool()> abandoned_;
    std::uint64_t budget_;
    // Where the input lies in a file, for entries a worker sends as the
    // places of their bytes in it; -1 when it lies in none.
    int inputFd_ = -1;
    std::uint64_t inputBase_ = 0;
    std::optional<RemoteArchive> remote_;
    std::optional<ArchiveReader> local_;
    const FileWork& work_;
    std::optional<SpanSource> image_input_;
    std::unique_ptr<ImageEntries> image_;
    EntryReader* reader_ = nullptr;
    // A file the reader here could not read is the image's failure, as a
    // worker says it.
    bool named_ = true;
    std::string unnamed_;
};

// The reader of entries of a format libarchive reads, or a file system.
std::unique_ptr<EntryReader> openLibarchive(const ReaderInput& in);
// A zip or a 7z: the readers here first, libarchive's for what they do
// not take.
std::unique_ptr<EntryReader> openZip(const ReaderInput& in);
std::unique_ptr<EntryReader> openSevenZip(const ReaderInput& in);

}  // namespace vorlane::unpack
