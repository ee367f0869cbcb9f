// What the readers that decode with liblzma share: the failure each of
// its answers means, and the allocator for decoders on the pool's threads.
#pragma once

#include <lzma.h>

#include "scan/scan_file.h"

namespace vorlane::unpack {

// The failure a liblzma error stands for.
ScanFailure lzmaFailure(lzma_ret r);

// Dictionaries on the pool's threads are mapped and unmapped whole, not
// left in a thread's heap once freed.
extern const lzma_allocator kMappingAllocator;

}  // namespace vorlane::unpack
