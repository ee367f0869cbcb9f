// squashfs images (firmware, live systems) read by libsquashfs, with the
// compressors it has: every regular file an entry named by its path.
#pragma once

#include <cstdint>
#include <memory>

#include "unpack/images/image_entries.h"

namespace vorlane::unpack {

std::unique_ptr<ImageEntries> openSquashfs(Source& input, std::uint64_t size, ImageOpened& opened, ScanFailure& why);

}  // namespace vorlane::unpack
