// Memory for the work of helping threads that is mapped and unmapped whole,
// so that what a decoder held there does not stay in that thread's heap
// once the work is done.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace vorlane::unpack {

// One piece of work's bytes: a block read whole, or what it decodes to.
class Mapped {
public:
    Mapped() = default;
    ~Mapped() { reset(); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    bool allocate(std::size_t size);
    void reset();
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

// Allocation for a decoder's own tables and dictionary: pieces of 1 MiB
// and more are mapped, smaller ones come from the heap.
void* mappedAllocate(std::size_t count, std::size_t size);
void mappedRelease(void* p);
// The bytes a piece from mappedAllocate takes.
std::size_t mappedBytes(const void* p);

// Pieces from mappedAllocate kept once freed, for the next decoder of the
// same kind to take: a decoder started per block then touches no new page.
// All go back when the cache does.
class MappedCache {
public:
    MappedCache() = default;
    ~MappedCache();
    MappedCache(const MappedCache&) = delete;
    MappedCache& operator=(const MappedCache&) = delete;
    void* allocate(std::size_t count, std::size_t size);
    void release(void* p);

private:
    std::mutex mutex_;
    std::vector<void*> free_;
};

}  // namespace vorlane::unpack
