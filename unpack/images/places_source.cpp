/*
 * Reads a file scattered over an image in two independent ways. read() goes through the pieces in
 * order, keeping its place in piece_ and inPiece_, while readAt() walks the list from the start
 * each time and leaves that place alone. The list is held by reference, so it must outlive the
 * source. An image that ends inside a piece is a damaged archive in both.
 */
#include "unpack/images/places_source.h"

#include <algorithm>
#include <cerrno>

#include "scan/file_read.h"

namespace vorlane::unpack {

PlacesSource::PlacesSource(int fd, std::uint64_t base, const std::vector<Place>& places,
                           std::atomic<std::uint64_t>* counted)
    : fd_(fd), base_(base), places_(places), buffer_(256 << 10), counted_(counted) {}

ssize_t PlacesSource::read(const unsigned char** block) {
    if (cancelled()) return fail(ScanFailure::ReadError);
    // A loop, since empty pieces may follow one another, and a read of 0 bytes would be taken
    // below for the image's end.
    while (piece_ < places_.size() && inPiece_ == places_[piece_].length) {
        ++piece_;
        inPiece_ = 0;
    }
    if (piece_ >= places_.size()) return 0;
    const Place& p = places_[piece_];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), p.length - inPiece_));
    const ssize_t got = readOnce(fd_, buffer_.data(), want, base_ + p.at + inPiece_);
    if (got < 0) return fail(readFailure(errno));
    // The image ends before the piece does.
    if (got == 0) return fail(ScanFailure::DamagedArchive);
    inPiece_ += static_cast<std::uint64_t>(got);
    if (counted_ != nullptr) counted_->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    *block = buffer_.data();
    return got;
}

ssize_t PlacesSource::readAt(std::uint64_t offset, unsigned char* into, std::size_t size) {
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const Place& p : places_) {
        if (done == size) break;
        const std::uint64_t end = start + p.length;
        // With pieces of 100 and 50 bytes, 60 bytes asked for at 120 skip the first piece and take
        // 30 from 20 into the second, so 30 is returned.
        if (offset + done < end) {
            const std::uint64_t from = offset + done - start;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, p.length - from));
            const ssize_t got = readFully(fd_, into + done, n, base_ + p.at + from);
            if (got < 0) return fail(readFailure(errno));
            if (static_cast<std::size_t>(got) < n) return fail(ScanFailure::DamagedArchive);
            done += n;
        }
        start = end;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace vorlane::unpack
