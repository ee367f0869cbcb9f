/*
 * Turns a folder's coder chain into liblzma filters and serves the decoded bytes as blocks.
 * FolderSource runs the whole chain in one raw decoder; FilteredSource applies only the filters,
 * to bytes that another source has already decoded from the last coder. FolderPart then cuts
 * either stream into files, with the unused rest of a block kept in the FolderParts they share. In
 * each read, a positive count is data, 0 is the end and -1 a failure that later calls repeat.
 */
#include "unpack/archives/sevenz_folder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "unpack/codecs/lzma_shared.h"

namespace vorlane::unpack {
namespace {

using sevenz::Method;

constexpr std::uint32_t kSmallestDictionary = 4096;

}  // namespace

// The floor wins over the output size: a 64 MiB dictionary for 1 MiB of output becomes 1 MiB, but
// for 100 bytes it becomes 4096. The upper bound keeps the cast from cutting off high bits.
std::uint32_t dictionaryFor(std::uint64_t dictionary, std::uint64_t output) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min(dictionary, output), kSmallestDictionary, UINT32_MAX));
}

FolderFilters::FolderFilters(const sevenz::Folder& folder, std::size_t first, std::size_t end) {
    // The unknown id ends a liblzma filter list, so the list is well terminated wherever the loop
    // below stops, and the destructor can free every slot.
    for (lzma_filter& f : list_) {
        f.id = LZMA_VLI_UNKNOWN;
        f.options = nullptr;
    }
    std::size_t n = 0;
    for (std::size_t i = first; i < end; ++i) {
        const sevenz::Coder& c = folder.chain[i];
        lzma_vli id = LZMA_VLI_UNKNOWN;
        switch (c.method) {
            case Method::Lzma: id = LZMA_FILTER_LZMA1; break;
            case Method::Lzma2: id = LZMA_FILTER_LZMA2; break;
            case Method::X86: id = LZMA_FILTER_X86; break;
            case Method::Delta: id = LZMA_FILTER_DELTA; break;
            case Method::Copy: ok_ = false; return;
        }
        lzma_filter& f = list_[n++];
        f.id = id;
        // X86 comes without properties and keeps null options. methodOf lets LZMA and LZMA2
        // through only with properties, so the options read further down are set.
        if (!c.properties.empty() &&
            lzma_properties_decode(&f, nullptr, c.properties.data(), c.properties.size()) != LZMA_OK) {
            f.options = nullptr;
            ok_ = false;
            return;
        }
        if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2) {
            auto* o = static_cast<lzma_options_lzma*>(f.options);
            o->dict_size = dictionaryFor(o->dict_size, folder.sizes[i]);
            if (id == LZMA_FILTER_LZMA1) {
                // With its size known, LZMA ends where the folder says, and
                // a filter before it gets its last bytes.
                f.id = LZMA_FILTER_LZMA1EXT;
                // An end marker is accepted too, though the size is known.
                o->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
                o->ext_size_low = static_cast<std::uint32_t>(folder.sizes[i]);
                o->ext_size_high = static_cast<std::uint32_t>(folder.sizes[i] >> 32);
            }
        }
    }
}

FolderFilters::~FolderFilters() {
    for (lzma_filter& f : list_) std::free(f.options);
}

bool folderSupported(const sevenz::Folder& folder) {
    // Copy has no liblzma filter and is served by FolderSource itself, which works only when it is
    // the sole coder.
    if (folder.chain.back().method == Method::Copy) return folder.chain.size() == 1;
    const FolderFilters filters(folder, 0, folder.chain.size());
    return filters.ok() && filters.memory() != UINT64_MAX;
}

FolderSource::FolderSource(Source& packed, const sevenz::Folder& folder, MemoryChain& chain)
    : packed_(packed), left_(folder.unpackSize()), copy_(folder.chain.back().method == Method::Copy), memory_(chain),
      out_(256 << 10) {
    if (copy_) return;
    const FolderFilters filters(folder, 0, folder.chain.size());
    // The memory is reserved before liblzma allocates it. A chain that is not ok() is never asked
    // for, as its memory() is UINT64_MAX.
    if (!filters.ok() || !memory_.growTo(filters.memory())) {
        failure_ = filters.ok() ? ScanFailure::OutOfMemory : ScanFailure::UnsupportedArchive;
        return;
    }
    const lzma_ret r = lzma_raw_decoder(&stream_, filters.list());
    ready_ = r == LZMA_OK;
    if (!ready_) failure_ = lzmaFailure(r);
}

FolderSource::~FolderSource() { lzma_end(&stream_); }

ssize_t FolderSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (left_ == 0) return 0;
    if (copy_) {
        const ssize_t got = packed_.read(block);
        if (got < 0) return fail(packed_.failure());
        if (got == 0) return fail(ScanFailure::DamagedArchive);  // fewer bytes than the folder has
        const auto n = static_cast<std::uint64_t>(got);
        const std::uint64_t use = std::min(n, left_);
        left_ -= use;
        return static_cast<ssize_t>(use);
    }
    stream_.next_out = out_.data();
    // Never more room than the folder has left, so the decoder cannot give bytes beyond the
    // folder's stated size.
    stream_.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(out_.size(), left_));
    const std::size_t room = stream_.avail_out;
    // A call may take input and give nothing yet, as when it reads a header; the loop goes on,
    // because returning 0 would mean the end.
    while (stream_.avail_out == room) {
        // liblzma is given what lies ahead, and takes what it decodes.
        const std::size_t here = packed_.ahead(1);
        if (here == 0 && packed_.failed()) return fail(packed_.failure());
        stream_.next_in = packed_.data();
        stream_.avail_in = here;
        const lzma_ret r = lzma_code(&stream_, LZMA_RUN);
        // Only what liblzma took is consumed: with 1000 bytes ahead and 200 left in avail_in, 800
        // go and the 200 are offered again.
        packed_.consume(here - stream_.avail_in);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) return fail(lzmaFailure(r));
        // Neither input nor output remains possible: the packed bytes ran out before the folder
        // was complete.
        if (here == 0 && stream_.avail_out == room) return fail(ScanFailure::DamagedArchive);
    }
    const std::size_t made = room - stream_.avail_out;
    if (made == 0) return fail(ScanFailure::DamagedArchive);  // it ended short of the folder's size
    left_ -= made;
    *block = out_.data();
    return static_cast<ssize_t>(made);
}

// Gives bytes straight from the folder's block, without a copy. If a block holds 100 bytes and the
// files are of 30 and 200, the first part gives 30 and the second starts with the other 70 before
// it reads a new block. This works only if each part is read to its end before the next one is
// used.
ssize_t FolderPart::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (left_ == 0) return 0;
    if (parts_.leftSize_ == 0) {
        const ssize_t got = parts_.whole_.read(&parts_.left_);
        if (got < 0) return fail(parts_.whole_.failure());
        if (got == 0) return fail(ScanFailure::DamagedArchive);  // the folder ended first
        parts_.leftSize_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, parts_.leftSize_));
    *block = parts_.left_;
    parts_.left_ += n;
    parts_.leftSize_ -= n;
    left_ -= n;
    return static_cast<ssize_t>(n);
}

FilteredSource::FilteredSource(Source& upstream, const sevenz::Folder& folder)
    : upstream_(upstream), out_(256 << 10) {
    // The last coder is left out, since upstream has decoded it already. liblzma's raw chain
    // cannot end in BCJ or Delta, so an LZMA2 filter is put in its place.
    FolderFilters filters(folder, 0, folder.chain.size() - 1);
    if (!filters.ok()) {
        failure_ = ScanFailure::UnsupportedArchive;
        return;
    }
    // The stored chunks need no more dictionary than the least.
    lzma_options_lzma store{};
    store.dict_size = kSmallestDictionary;
    lzma_filter list[LZMA_FILTERS_MAX + 1];
    std::size_t n = 0;
    // The options are shared, not copied: `filters` still owns them and frees them when the
    // constructor ends.
    for (; filters.list()[n].id != LZMA_VLI_UNKNOWN; ++n) list[n] = filters.list()[n];
    list[n++] = {LZMA_FILTER_LZMA2, &store};
    list[n] = {LZMA_VLI_UNKNOWN, nullptr};
    const lzma_ret r = lzma_raw_decoder(&stream_, list);
    ready_ = r == LZMA_OK;
    if (!ready_) failure_ = lzmaFailure(r);
}

FilteredSource::~FilteredSource() { lzma_end(&stream_); }

ssize_t FilteredSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    while (stream_.avail_out == out_.size()) {
        // Refilled only when liblzma has used up the last input, as next_in points into wrapped_.
        if (stream_.avail_in == 0 && !ended_) {
            // The next chunk: a stored chunk of at most 64 KiB, the first
            // with a reset of the dictionary, or the stream's end.
            const unsigned char* in = nullptr;
            const ssize_t got = upstream_.read(&in);
            if (got < 0) return fail(upstream_.failure());
            wrapped_.clear();
            if (got == 0) {
                wrapped_.push_back(0x00);
                ended_ = true;
            }
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(got) - at, 1 << 16);
                // The chunk header is a control byte and the size less one, high byte first. A
                // block of 100000 bytes becomes chunks of 65536 (FF FF) and 34464 (86 9F).
                wrapped_.push_back(first_ ? 0x01 : 0x02);
                wrapped_.push_back(static_cast<unsigned char>((n - 1) >> 8));
                wrapped_.push_back(static_cast<unsigned char>((n - 1) & 0xFF));
                wrapped_.insert(wrapped_.end(), in + at, in + at + n);
                first_ = false;
                at += n;
            }
            stream_.next_in = wrapped_.data();
            stream_.avail_in = wrapped_.size();
        }
        const lzma_ret r = lzma_code(&stream_, LZMA_RUN);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) return fail(lzmaFailure(r));
    }
    *block = out_.data();
    return static_cast<ssize_t>(out_.size() - stream_.avail_out);
}

}  // namespace vorlane::unpack
