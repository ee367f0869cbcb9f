// The decoded bytes of a 7z folder, through liblzma in one stream, and the
// pieces that serve a folder decoded block by block: its filters (BCJ,
// Delta) applied after, and its files' parts of it.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <vector>

#include "unpack/archives/sevenz_header.h"
#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

// liblzma's filters for coders [first, end) of a folder's chain, with
// LZMA's dictionary no larger than what it decodes, which is all it can
// need. `ok()` is false when liblzma does not take them.
class FolderFilters {
public:
    FolderFilters(const sevenz::Folder& folder, std::size_t first, std::size_t end);
    ~FolderFilters();
    FolderFilters(const FolderFilters&) = delete;
    FolderFilters& operator=(const FolderFilters&) = delete;
    bool ok() const { return ok_; }
    const lzma_filter* list() const { return list_; }
    // What a decoder of these filters takes, or UINT64_MAX.
    std::uint64_t memory() const { return ok_ ? lzma_raw_decoder_memusage(list_) : UINT64_MAX; }

private:
    lzma_filter list_[LZMA_FILTERS_MAX + 1];
    bool ok_ = true;
};

// LZMA's dictionary for `output` bytes: no more than they are.
std::uint32_t dictionaryFor(std::uint64_t dictionary, std::uint64_t output);

// Whether this reader decodes `folder`: false leaves the archive to libarchive.
bool folderSupported(const sevenz::Folder& folder);

// A folder decoded in order by one decoder, from its packed bytes.
class FolderSource : public Source {
public:
    FolderSource(Source& packed, const sevenz::Folder& folder, MemoryChain& chain);
    ~FolderSource() override;
    FolderSource(const FolderSource&) = delete;
    FolderSource& operator=(const FolderSource&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    Cursor packed_;
    std::uint64_t left_;  // bytes still to give
    bool copy_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    Reservation memory_;
    Block out_;
};

// The bytes of `upstream` through the folder's filters before its last
// coder: BCJ and Delta, by liblzma, over LZMA2 chunks that store them.
class FilteredSource : public Source {
public:
    FilteredSource(Source& upstream, const sevenz::Folder& folder);
    ~FilteredSource() override;
    FilteredSource(const FilteredSource&) = delete;
    FilteredSource& operator=(const FilteredSource&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    Source& upstream_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool first_ = true;
    bool ended_ = false;
    std::vector<unsigned char> wrapped_;  // the next chunk, header and bytes
    Block out_;
};

// One stream read as consecutive parts of set sizes, one after another.
class FolderParts {
public:
    explicit FolderParts(Source& whole) : whole_(whole) {}

private:
    friend class FolderPart;
    Source& whole_;
    const unsigned char* left_ = nullptr;  // of the whole's last block, for the next part
    std::size_t leftSize_ = 0;
};

class FolderPart : public Source {
public:
    FolderPart(FolderParts& parts, std::uint64_t size) : parts_(parts), left_(size) {}
    ssize_t read(const unsigned char** block) override;
    bool damaged() const override { return parts_.whole_.damaged(); }

private:
    FolderParts& parts_;
    std::uint64_t left_;
};

}  // namespace vorlane::unpack
