// File systems read by The Sleuth Kit: FAT12/16/32, exFAT, NTFS, ext2/3/4
// and HFS+. Its image layer reads through our callbacks, never a file by
// its name; every allocated regular file is an entry, named by its path,
// and each NTFS alternate data stream one of its own, "path:stream".
#pragma once

#include <cstdint>
#include <memory>

#include "unpack/images/image_entries.h"

namespace vorlane::unpack {

std::unique_ptr<ImageEntries> openSleuth(Kind kind, Source& input, std::uint64_t size, ImageOpened& opened,
                                         ScanFailure& why);

}  // namespace vorlane::unpack
