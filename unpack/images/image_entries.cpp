#include "unpack/images/image_entries.h"

#include "unpack/images/sleuth_reader.h"
#include "unpack/images/squashfs_reader.h"

namespace vorlane::unpack {

std::unique_ptr<ImageEntries> openImage(Kind kind, Source& input, std::uint64_t size, ImageOpened& opened,
                                        ScanFailure& why) {
    if (kind == Kind::Squashfs) return openSquashfs(input, size, opened, why);
    return openSleuth(kind, input, size, opened, why);
}

}  // namespace vorlane::unpack
