/*
 * Hands out a source's bytes in place where its blocks allow, and copies them into a gathered
 * buffer only when a request runs across blocks. While gathered bytes remain, the current block
 * has been copied whole, so data(), consume() and next() can look at the gathered bytes first and
 * then the block. CursorSpan limits the same cursor to one member's bytes.
 */
#include "unpack/core/cursor.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vorlane::unpack {

Cursor::Cursor(Source& upstream, std::vector<unsigned char>& scratch) : upstream_(upstream), gathered_(&scratch) {
    scratch.clear();
}

bool Cursor::refill() {
    if (ended_) return false;
    // Called only when the block is used up. Its size moves into the base and is then zeroed, so
    // taken() stays right and nothing is counted twice.
    blockBase_ += blockSize_;
    blockSize_ = blockAt_ = 0;
    const ssize_t got = upstream_.read(&block_);
    if (got <= 0) {
        ended_ = true;
        if (got < 0) fail(upstream_.failure());
        return false;
    }
    blockSize_ = static_cast<std::size_t>(got);
    return true;
}

std::size_t Cursor::gather(std::size_t n) {
    std::vector<unsigned char>& gathered = *gathered_;
    if (gatheredAt_ == gathered.size()) {
        gathered.clear();
        gatheredAt_ = 0;
        if (blockAt_ == blockSize_ && !refill()) return 0;
        // Enough in the block, or all there is: looked at where it lies.
        const std::size_t here = blockSize_ - blockAt_;
        // If upstream is drained, gathering could add nothing, so even a short rest is returned
        // uncopied.
        if (here >= n || upstream_.drained()) return here;
    } else if (gathered.size() - gatheredAt_ >= n) {
        return gathered.size() - gatheredAt_;
    } else {
        gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(gatheredAt_));
        gatheredAt_ = 0;
    }
    // In one piece: what is left of the block, then whole blocks, so that
    // each byte is copied once.
    while (gathered.size() < n) {
        if (blockAt_ < blockSize_) {
            // With n = 12, 5 bytes left and a next block of 4096, this gathers 5 and then 4101,
            // and all 4101 are returned.
            gathered.insert(gathered.end(), block_ + blockAt_, block_ + blockSize_);
            blockAt_ = blockSize_;
            continue;
        }
        if (!refill()) break;
    }
    return gathered.size();
}

bool Cursor::take(unsigned char* into, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        // Asking for 1 takes whatever lies at hand, so nothing is gathered just to be copied
        // again.
        const std::size_t here = ahead(1);
        if (here == 0) return false;
        const std::size_t k = std::min(here, n - done);
        std::memcpy(into + done, data(), k);
        consume(k);
        done += k;
    }
    return true;
}

bool Cursor::skip(std::uint64_t n) {
    while (n > 0) {
        const std::size_t here = ahead(1);
        if (here == 0) return false;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(here, n));
        consume(k);
        n -= k;
    }
    return true;
}

bool Cursor::seekPast(std::uint64_t n) {
    const std::size_t here = gatheredAt_ < gathered_->size() ? gathered_->size() - gatheredAt_ : blockSize_ - blockAt_;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(here, n));
    consume(k);
    n -= k;
    // Nothing is at hand now: the source is sought past the rest.
    if (n > 0 && gatheredAt_ == gathered_->size() && upstream_.seekable()) {
        const std::int64_t at = upstream_.seek(0, SEEK_CUR);
        const std::int64_t end = at < 0 ? -1 : upstream_.seek(0, SEEK_END);
        if (at >= 0 && end >= at) {
            const std::uint64_t left = static_cast<std::uint64_t>(end - at);
            // Stops at the source's end: from 100 with the end at 150, passing 80 moves 50 and
            // returns false.
            const std::uint64_t passed = std::min(n, left);
            upstream_.seek(at + static_cast<std::int64_t>(passed), SEEK_SET);
            // Sought bytes count as taken, though no block held them.
            blockBase_ += passed;
            return n <= left;
        }
        // The end could not be found, so the position is restored and skip() reads through
        // instead.
        if (at >= 0) upstream_.seek(at, SEEK_SET);
    }
    return skip(n);
}

ssize_t Cursor::read(const unsigned char** block) {
    if (gatheredAt_ == gathered_->size() && blockAt_ == blockSize_ && !refill()) return failed() ? -1 : 0;
    const std::size_t here = ahead(1);
    *block = data();
    // Moves only an offset, so the block just handed out stays in place until the next call.
    consume(here);
    return static_cast<ssize_t>(here);
}

bool Cursor::drained() const {
    if (gatheredAt_ < gathered_->size() || blockAt_ < blockSize_) return false;
    return (ended_ && !failed()) || upstream_.drained();
}

ssize_t CursorSpan::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (left_ == 0) return 0;
    const std::size_t here = in_.ahead(1);
    if (here == 0) return fail(in_.shortBy(ScanFailure::DamagedArchive));
    // Never passes the member's end: with 10 left and 4096 at hand, 10 are given and the cursor
    // keeps 4086.
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(left_, here));
    *block = in_.data();
    in_.consume(got);
    left_ -= got;
    return static_cast<ssize_t>(got);
}

bool CursorSpan::skipRest() {
    const bool ok = in_.skip(left_);
    left_ = 0;
    return ok;
}

}  // namespace vorlane::unpack
