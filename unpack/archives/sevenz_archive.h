// The 7z reader as a reader of entries: the archive's header read here,
// each folder decoded in one stream (or, for LZMA2 that resets its
// dictionary, a block at a time on the pool), its files the parts of it in
// order, each checked against its CRC, and the folder's own CRC after the
// last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unpack/archives/entry_reader.h"
#include "unpack/archives/sevenz_folder.h"
#include "unpack/archives/sevenz_header.h"
#include "unpack/core/budget.h"
#include "unpack/core/file_work.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class SevenZipArchive : public EntryReader {
public:
    SevenZipArchive(int fd, FileWork& work, MemoryChain& memory);
    ~SevenZipArchive() override;
    SevenZipArchive(const SevenZipArchive&) = delete;
    SevenZipArchive& operator=(const SevenZipArchive&) = delete;

    // Declined for a 7z this reader does not take (a header it cannot
    // read, a coder it does not decode): libarchive's reader may; Failed,
    // naming the folder's last file, when a folder's CRC does not match.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    Source& data() override;

private:
    bool readHeader();
    // Starts the decoding of folder `i`.
    void openFolder(std::size_t i);
    void closeFolder();

    int fd_;
    FileWork& work_;
    MemoryChain& memory_;
    bool headerRead_ = false;
    std::optional<sevenz::Archive> archive_;
    std::vector<std::vector<const sevenz::File*>> byFolder_;
    std::size_t folder_ = 0;  // the next folder to open, or the one open plus one
    bool open_ = false;
    std::size_t file_ = 0;  // the next file of the open folder
    std::optional<RangeSource> packed_;
    std::unique_ptr<Source> decoder_, filtered_;
    std::optional<Checked> whole_;
    std::optional<FolderParts> parts_;
    std::optional<FolderPart> part_;
    std::optional<Checked> checked_;
    std::string name_;
};

}  // namespace vorlane::unpack
