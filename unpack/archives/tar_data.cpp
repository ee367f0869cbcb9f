// The bytes of one tar member: as they are stored, or, for a sparse file,
// its chunks put in their places with the holes between them as zeros.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "scan/file_read.h"
#include "unpack/archives/tar_fields.h"
#include "unpack/archives/tar_reader.h"

namespace vorlane::unpack {

using tar::padOf;

// Sets every field afresh, so nothing of the member before leaks into this one. `shorter` must
// ascend and stay below `stored`, since endsHere looks at its front alone. For a sparse member the
// size comes from the layout, not from the bytes stored.
void TarReader::Data::start(std::uint64_t stored, std::vector<std::uint64_t> shorter, std::optional<Layout> sparse) {
    stored_ = stored;
    taken_ = 0;
    shorter_ = std::move(shorter);
    sparse_ = sparse.has_value();
    size_ = sparse ? sparse->size : stored;
    blockAligned_ = sparse && sparse->blockAligned;
    position_ = 0;
    chunk_ = 0;
    inChunk_ = 0;
    hole_ = false;
    failure_ = ScanFailure::None;
    spool_.reset();
    map_.clear();
    storedOrder_.clear();
    spooledAt_.clear();
    if (!sparse) return;
    if (!sparse->outOfOrder) {
        map_ = std::move(sparse->map);
        return;
    }
    // The chunks merged where they meet or overlap, each at its place in the spool.
    storedOrder_ = std::move(sparse->map);
    map_ = storedOrder_;
    std::sort(map_.begin(), map_.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    std::size_t merged = 0;
    // Merges in place: the write index never passes the one being read. Chunks (0, 512), (512,
    // 512) and (4096, 512) become (0, 1024) and (4096, 512), which lie in the spool at 0 and 1024.
    for (const Chunk& c : map_) {
        if (merged > 0 && c.offset <= map_[merged - 1].offset + map_[merged - 1].size) {
            Chunk& last = map_[merged - 1];
            last.size = std::max(last.size, c.offset + c.size - last.offset);
        } else {
            map_[merged++] = c;
        }
    }
    map_.resize(merged);
    std::uint64_t at = 0;
    for (const Chunk& c : map_) {
        spooledAt_.push_back(at);
        at += c.size;
    }
}

// Reads the chunks in stored order and writes each where its offset puts it, so that read can then
// give them in member order. Where chunks overlap, the one stored later wins.
ScanFailure TarReader::Data::spoolChunks() {
    spool_ = std::make_unique<Spool>(tar_.held_.chain());
    ScanFailure why = ScanFailure::None;
    if (!spool_->open(why)) return why;
    // A spool in memory is charged whole, before it is written.
    if (spool_->inMemory() && !tar_.charge(spooledAt_.back() + map_.back().size)) return ScanFailure::OutOfMemory;
    for (const Chunk& c : storedOrder_) {
        // The padding belongs to the chunk before, so the first has none to pass. `&c - 1` needs
        // `c` to be a reference into storedOrder_, not a copy.
        if (blockAligned_ && &c != &storedOrder_.front()) {
            const std::uint64_t pad = padOf((&c - 1)->size);
            if (!tar_.in_.skip(pad)) return ScanFailure::DamagedArchive;
            stored_ -= pad;
            taken_ += pad;
        }
        // The last merged run that starts at or before the chunk, which is the one holding it.
        // With runs at 0 and 4096, a chunk at 512 falls in the first.
        const auto in = std::upper_bound(map_.begin(), map_.end(), c.offset,
                                         [](std::uint64_t offset, const Chunk& m) { return offset < m.offset; }) -
                        1;
        std::uint64_t to = spooledAt_[static_cast<std::size_t>(in - map_.begin())] + (c.offset - in->offset);
        for (std::uint64_t left = c.size; left > 0;) {
            const std::size_t here = tar_.in_.ahead(1);
            if (here == 0) return tar_.in_.shortBy(ScanFailure::DamagedArchive);
            const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(left, here));
            if (!spool_->writeAt(tar_.in_.data(), got, to, why)) return why;
            tar_.in_.consume(got);
            stored_ -= got;
            taken_ += got;
            to += got;
            left -= got;
        }
    }
    buffer_.emplace(64 << 10);
    return ScanFailure::None;
}

// A sparse member can be given whole while a shorter stored size is still untried; skipRest
// settles that one later.
bool TarReader::Data::drained() const { return position_ == size_ && (sparse_ || shorter_.empty()); }

// Tries a shorter reading of the stored size once exactly that many bytes are taken. If endsAfter
// agrees, the member ends here; if not, the reading is dropped and the next one stands.
bool TarReader::Data::endsHere() {
    while (!shorter_.empty() && taken_ == shorter_.front()) {
        if (tar_.endsAfter(taken_)) {
            // Where the longest reading would have ended, for next to go on from if it meets end
            // blocks earlier. With readings 1000 and 5000 and the data at 512, that is 1512 + 4000
            // + 120 = 5632.
            tar_.resumeAt_ = std::max(tar_.resumeAt_, tar_.in_.taken() + stored_ + padOf(taken_ + stored_));
            stored_ = 0;
            shorter_.clear();
            tar_.padding_ = padOf(taken_);
            return true;
        }
        shorter_.erase(shorter_.begin());
    }
    return false;
}

ssize_t TarReader::Data::read(const unsigned char** block) {
    static constexpr std::size_t kZeroBlock = 64 << 10;
    static const unsigned char kZeros[kZeroBlock] = {};
    hole_ = false;
    if (failure_ != ScanFailure::None) return -1;
    // For a plain member position_ equals taken_, so the size is cut to what was given.
    if (!sparse_ && endsHere()) size_ = position_;
    if (position_ >= size_) return 0;
    // The spool is filled at the first read, so a member that is only skipped costs none.
    if (!storedOrder_.empty() && spool_ == nullptr) {
        const ScanFailure why = spoolChunks();
        if (why != ScanFailure::None) return fail(why);
    }
    // Where the next stored bytes belong in the member, and how many there are.
    std::uint64_t storedAt = position_, storedRun = stored_;
    if (sparse_) {
        while (chunk_ < map_.size() && inChunk_ == map_[chunk_].size) {
            ++chunk_;
            inChunk_ = 0;
            // Read as GNU tar reads them, the next chunk starts a block.
            if (blockAligned_ && spool_ == nullptr && chunk_ < map_.size()) {
                // With a spool, spoolChunks has already passed this padding.
                const std::uint64_t pad = padOf(map_[chunk_ - 1].size);
                if (!tar_.in_.skip(pad)) return fail(ScanFailure::DamagedArchive);
                stored_ -= pad;
                taken_ += pad;
            }
        }
        // After the last chunk the next stored byte counts as lying at the member's end, which
        // makes the tail a hole.
        storedAt = chunk_ < map_.size() ? map_[chunk_].offset + inChunk_ : size_;
        storedRun = chunk_ < map_.size() ? map_[chunk_].size - inChunk_ : 0;
    } else if (!shorter_.empty()) {
        // Stops at the shorter reading, as endsHere tests for equality and a longer read would
        // step over it.
        storedRun = std::min(storedRun, shorter_.front() - taken_);
    }
    if (position_ < storedAt) {
        // A hole goes out in pieces of one zero block: 200000 bytes take three of 65536, then
        // 3392.
        const std::size_t gap = static_cast<std::size_t>(std::min<std::uint64_t>(storedAt - position_, kZeroBlock));
        position_ += gap;
        *block = kZeros;
        hole_ = true;
        return static_cast<ssize_t>(gap);
    }
    if (spool_ != nullptr) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(storedRun, buffer_->size()));
        const ssize_t got = readFully(spool_->descriptor(), buffer_->data(), want, spooledAt_[chunk_] + inChunk_);
        // A short read of the spool is a failure too, as all its bytes were written before.
        if (got != static_cast<ssize_t>(want)) return fail(got < 0 ? readFailure(errno) : ScanFailure::ReadError);
        position_ += want;
        inChunk_ += want;
        *block = buffer_->data();
        return got;
    }
    // The archive ends inside the member.
    const std::size_t here = tar_.in_.ahead(1);
    if (here == 0) return fail(tar_.in_.shortBy(ScanFailure::DamagedArchive));
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(storedRun, here));
    // Taken before consume moves the input on; the caller gets the input's own bytes, not a copy.
    const unsigned char* at = tar_.in_.data();
    tar_.in_.consume(got);
    stored_ -= got;
    taken_ += got;
    position_ += got;
    inChunk_ += got;
    *block = at;
    return static_cast<ssize_t>(got);
}

bool TarReader::Data::skipRest() {
    // To the next shorter reading at a time, each tried where it ends.
    position_ = size_;
    while (!endsHere() && stored_ > 0) {
        const std::uint64_t n = shorter_.empty() ? stored_ : shorter_.front() - taken_;
        if (!tar_.in_.skip(n)) {
            // Cleared so that a later call does not try to skip the same bytes again.
            stored_ = 0;
            shorter_.clear();
            return false;
        }
        stored_ -= n;
        taken_ += n;
    }
    return true;
}

}  // namespace vorlane::unpack
