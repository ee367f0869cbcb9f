/*
 * Hands out memory as anonymous mappings, or from the heap for small pieces of a decoder's. A
 * piece from mappedAllocate carries its total size in a header before the pointer, and
 * mappedRelease reads it to choose between munmap and free. The cache searches its list under the
 * mutex and allocates outside it when nothing fits.
 */
#include "unpack/core/mapped.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorlane::unpack {
namespace {

constexpr std::size_t kMapFrom = 1 << 20;
constexpr std::size_t kHeader = 64;  // holds the size; keeps 64-byte alignment

}  // namespace

bool Mapped::allocate(std::size_t size) {
    reset();
    // mmap refuses a length of zero, so an empty block still maps one byte while size() stays 0.
    const std::size_t mapped = std::max<std::size_t>(size, 1);
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(p);
    size_ = size;
    mapped_ = mapped;
    return true;
}

void Mapped::reset() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = 0;
}

void* mappedAllocate(std::size_t count, std::size_t size) {
    // Keeps count * size + kHeader from wrapping round to a small piece.
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    const std::size_t bytes = count * size + kHeader;
    void* base = bytes >= kMapFrom ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : std::malloc(bytes);
    if (base == MAP_FAILED || base == nullptr) return nullptr;
    *static_cast<std::size_t*>(base) = bytes;
    return static_cast<unsigned char*>(base) + kHeader;
}

std::size_t mappedBytes(const void* p) { return *reinterpret_cast<const std::size_t*>(static_cast<const unsigned char*>(p) - kHeader); }

MappedCache::~MappedCache() {
    for (void* p : free_) mappedRelease(p);
}

void* MappedCache::allocate(std::size_t count, std::size_t size) {
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    const std::size_t bytes = count * size + kHeader;
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < free_.size(); ++i) {
            // Only an equal total is reused: 2 x 512 serves 1 x 1024, both 1088 bytes with the
            // header. The old contents remain.
            if (mappedBytes(free_[i]) == bytes) {
                void* p = free_[i];
                free_[i] = free_.back();
                free_.pop_back();
                return p;
            }
        }
    }
    return mappedAllocate(count, size);
}

void MappedCache::release(void* p) {
    if (p == nullptr) return;
    try {
        const std::lock_guard lock(mutex_);
        free_.push_back(p);
    } catch (const std::bad_alloc&) {
        // The list could not grow, so the piece is freed now instead of leaking.
        mappedRelease(p);
    }
}

void mappedRelease(void* p) {
    if (p == nullptr) return;
    void* base = static_cast<unsigned char*>(p) - kHeader;
    const std::size_t bytes = *static_cast<std::size_t*>(base);
    // Must be the same test as in mappedAllocate, header included: a request of 1048512 bytes is
    // already mapped.
    if (bytes >= kMapFrom) ::munmap(base, bytes);
    else std::free(base);
}

}  // namespace vorlane::unpack
