// The zip reader as a reader of entries: a zip in a file, read by its
// directory, its members one after another or, when there are many, on
// several threads; then what a reader going by local headers would find
// beside them. Also a zip entry found by its local header alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unpack/archives/entry_reader.h"
#include "unpack/archives/zip_entry_data.h"
#include "unpack/archives/zip_reader.h"
#include "unpack/core/budget.h"
#include "unpack/core/file_work.h"

namespace vorlane::unpack {

class ZipArchive : public EntryReader {
public:
    // The zip in the file `fd`, by its end record at `recordAt`, or else
    // by one in its last 64 KiB and 22 bytes.
    ZipArchive(int fd, FileWork& work, MemoryChain& memory, std::uint64_t recordAt = kAnyEndRecord);
    // The one entry `entry`, found by its local header alone.
    ZipArchive(int fd, FileWork& work, MemoryChain& memory, ZipEntry entry);
    ~ZipArchive() override;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Declined for a zip this reader does not take (no directory that adds
    // up, a method it does not decode); Failed for a member that is
    // encrypted, or whose local header is not what the directory says;
    // Apart when the members are many enough to be read on several
    // threads; Incomplete when the file holds more unlisted entries than
    // are read.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    Source& data() override { return *data_; }
    bool extent(std::uint64_t& begin, std::uint64_t& end) const override;
    std::optional<ScanResult> readApart(const Cancel* outer, const ReadEntry& read) override;

    // For the readers of members apart: the listed members in runs that
    // are read together, and one of them opened: Entry with `data` set,
    // Failed with `why`, or End for a folder, which holds nothing.
    // `window`, when given, may hold the member's header and bytes.
    const std::vector<ZipRun>& runs() const { return runs_; }
    std::size_t listed() const { return listed_; }
    const ZipEntry& entry(std::size_t i) const { return entries_[i]; }
    int descriptor() const { return fd_; }
    FileWork& work() const { return work_; }
    Next open(std::size_t i, const ZipWindow* window, MemoryChain& memory, std::unique_ptr<ZipEntryData>& data,
              ScanFailure& why);

private:
    enum class Stage { Directory, Listed, Unlisted, Done };
    // Reads the directory: Entry when it was read, else what next() gives.
    Next readDirectory(ScanFailure& why);
    // The next entry of [at_, end) in turn, passing folders; End at `end`.
    Next nextOf(std::size_t end, ScanFailure& why);

    int fd_;
    FileWork& work_;
    MemoryChain& memory_;
    std::uint64_t recordAt_;
    std::uint64_t size_ = 0;
    Reservation held_;  // the directory and its entries, within the budget
    std::vector<ZipEntry> entries_;
    std::size_t listed_ = 0;
    ZipExtent extent_;
    std::vector<bool> overlapping_;
    std::vector<ZipRun> runs_;
    std::vector<std::int64_t> starts_;  // where each listed entry's data was found to start, or -1
    Stage stage_ = Stage::Directory;
    std::size_t run_ = 0, at_ = 0;
    bool directoryRead_ = false;
    bool apart_ = false;  // the listed members are to be read apart
    bool searched_ = false;
    UnlistedSearch search_ = UnlistedSearch::Complete;
    std::unique_ptr<ZipWindow> window_;
    std::unique_ptr<ZipEntryData> data_;
    std::string name_;
};

// A zip entry found by its local header at `at` alone, whose data may run
// up to `gapEnd`: where its data ends, and whether the next zip record
// follows it, which makes it one for sure. None when there is nothing to
// read there: no entry, stored bytes of a length not known ahead (the
// file's own, which what they hold is found in in turn), or one that is
// not one for sure and cannot be decoded here.
struct FoundZipEntry {
    ZipEntry entry;
    std::uint64_t end;
    bool sure;
};
std::optional<FoundZipEntry> findZipEntryAt(int fd, std::uint64_t at, std::uint64_t gapEnd);

}  // namespace vorlane::unpack
