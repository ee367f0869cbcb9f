// The files of a file system image, one at a time, as the readers of file
// systems give them: The Sleuth Kit's and libsquashfs'. A worker runs them
// and sends each file on as it sends libarchive's entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/formats.h"
#include "unpack/core/source.h"
#include "unpack/images/places_source.h"

namespace vorlane::unpack {

// Gives Entry, Failed (what name() names could not be read), Fatal
// (nothing more can be read) and End.
class ImageEntries : public EntryReader {
public:
    const std::string& name() const override { return name_; }
    bool encrypted() const override { return encrypted_; }
    // Where the current entry's bytes lie in the image, when they lie
    // there as they are, uncompressed and whole: the places of its
    // pieces, in order, at most `most` of them.
    virtual bool piecesAt(std::vector<Place>& out, std::size_t most) {
        (void)out;
        (void)most;
        return false;
    }
    std::size_t entries() const { return entries_; }

protected:
    std::string name_;
    bool encrypted_ = false;
    std::size_t entries_ = 0;
};

enum class ImageOpened { Yes, NotRecognized, Failed };

// Opens the `size` bytes of `input`, which seeks, as the file system
// `kind` says; null, with `opened` and `why`, when it cannot be read.
std::unique_ptr<ImageEntries> openImage(Kind kind, Source& input, std::uint64_t size, ImageOpened& opened,
                                        ScanFailure& why);

}  // namespace vorlane::unpack
