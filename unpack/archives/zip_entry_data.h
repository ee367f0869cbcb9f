// The bytes of one zip entry as they were packed, decoded by its method
// and checked against its CRC-32 and length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "unpack/archives/zip_reader.h"
#include "unpack/codecs/inflate_source.h"
#include "unpack/core/budget.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

// A chain of sources, by the entry's method.
class ZipEntryData : public Source {
public:
    // `dataStart` is where the entry's packed bytes begin in `fd`; `counted`
    // counts the bytes read from it, when given. `inMemory`, when given,
    // holds those bytes already, and `fd` is not read.
    ZipEntryData(int fd, const ZipEntry& entry, std::uint64_t dataStart, MemoryChain& chain,
                 std::atomic<std::uint64_t>* counted = nullptr, const unsigned char* inMemory = nullptr,
                 const std::atomic<bool>* cancel = nullptr);
    ~ZipEntryData() override;
    ssize_t read(const unsigned char** block) override;
    bool damaged() const override;
    bool drained() const override;

private:
    std::uint32_t expectedCrc_;
    std::uint64_t expectedSize_;
    std::unique_ptr<Source> packed_;
    std::unique_ptr<Source> header_;  // a made-up .lzma header, for LZMA entries
    std::unique_ptr<Source> decoded_;
    InflateSource* inflated_ = nullptr;  // decoded_, for deflate: it checks as it goes
    std::unique_ptr<Checked> checked_;   // for the other methods
    bool unchecked_;
    bool damaged_ = false;
};

}  // namespace vorlane::unpack
