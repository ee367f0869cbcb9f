/*
 * Gives liblzma's decoders memory from mappedAllocate and mappedRelease, and sorts lzma_ret values
 * into three failures.
 */
#include "unpack/codecs/lzma_shared.h"

#include "unpack/core/mapped.h"

namespace vorlane::unpack {
namespace {

void* allocate(void*, std::size_t count, std::size_t size) { return mappedAllocate(count, size); }
void release(void*, void* p) { mappedRelease(p); }

}  // namespace

const lzma_allocator kMappingAllocator{allocate, release, nullptr};

// LZMA_OK and LZMA_STREAM_END would come out as DamagedArchive too, so rule them out before
// calling.
ScanFailure lzmaFailure(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR: return ScanFailure::OutOfMemory;
        case LZMA_OPTIONS_ERROR: return ScanFailure::UnsupportedArchive;
        default: return ScanFailure::DamagedArchive;  // bad data, a bad check, or cut short
    }
}

}  // namespace vorlane::unpack
