/*
 * Gives readers their bytes block by block from files, ranges and memory, and lets wrappers stack
 * on top. A call to read() on the outermost source travels down to the one that holds the bytes,
 * and the block comes back up by pointer, uncopied, while each wrapper checksums, counts or scans
 * it. A failed read returns -1, and each wrapper copies the reason from its upstream into its own
 * failure().
 */
#include "unpack/core/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "scan/file_read.h"
#include "unpack/core/crc32.h"

namespace vorlane::unpack {

Block::Block(std::size_t size) : size_(size) {
    // aligned_alloc is given a whole multiple of the alignment, and at least 64 bytes even for
    // size 0: 100 becomes 163 / 64 * 64 = 128. size() still reports the 100 asked for.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + 63) / 64 * 64;
    data_.reset(static_cast<unsigned char*>(std::aligned_alloc(64, rounded)));
    if (!data_) throw std::bad_alloc();
}

void Block::Free::operator()(unsigned char* p) const { std::free(p); }

std::int64_t Source::seek(std::int64_t, int) { return -1; }

FileSource::FileSource(int fd, std::size_t blockSize, std::atomic<std::uint64_t>* counted, std::uint64_t base)
    : fd_(fd), base_(base), buffer_(blockSize), counted_(counted) {}

ssize_t FileSource::read(const unsigned char** block) {
    if (cancelled()) return fail(ScanFailure::ReadError);
    const ssize_t got = readOnce(fd_, buffer_.data(), buffer_.size(), base_ + static_cast<std::uint64_t>(position_));
    if (got < 0) return fail(readFailure(errno));
    position_ += got;
    if (counted_ != nullptr) counted_->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    *block = buffer_.data();
    return got;
}

std::int64_t FileSource::seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = position_;
    } else if (whence == SEEK_END) {
        struct stat st {};
        // Positions count from base_, so the end does too: in a 1000-byte file with base_ 200,
        // seek(-22, SEEK_END) gives 778, which read() finds at byte 978.
        if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < base_) return -1;
        base = st.st_size - static_cast<std::int64_t>(base_);
    }
    // Refuses a place before base_ and leaves the position as it was; one past the end is
    // accepted.
    if (offset < -base) return -1;
    position_ = base + offset;
    return position_;
}

RangeSource::RangeSource(int fd, std::uint64_t begin, std::uint64_t length, std::atomic<std::uint64_t>* counted,
                         std::size_t blockSize)
    : fd_(fd),
      position_(begin),
      end_(begin + length),
      buffer_(std::min<std::uint64_t>(blockSize, std::max<std::uint64_t>(length, 1))),
      counted_(counted) {}

ssize_t RangeSource::read(const unsigned char** block) {
    if (cancelled()) return fail(ScanFailure::ReadError);
    while (position_ < end_) {
        // Trimmed so that the last read stops at end_, even when the file goes on.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - position_));
        const ssize_t got = readOnce(fd_, buffer_.data(), want, position_);
        if (got < 0) return fail(readFailure(errno));
        // The file ends before the range does: what was packed is cut short.
        if (got == 0) return fail(ScanFailure::DamagedArchive);
        position_ += static_cast<std::uint64_t>(got);
        if (counted_ != nullptr) counted_->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        *block = buffer_.data();
        return got;
    }
    return 0;
}

ssize_t MemorySource::read(const unsigned char** block) {
    if (served_ || size_ == 0) return 0;
    served_ = true;
    *block = data_;
    return static_cast<ssize_t>(size_);
}

ssize_t PrefixedSource::read(const unsigned char** block) {
    if (!served_) {
        served_ = true;
        // An empty prefix must fall through to upstream: returning its size, 0, would mean the
        // end.
        if (!prefix_.empty()) {
            *block = prefix_.data();
            return static_cast<ssize_t>(prefix_.size());
        }
    }
    const ssize_t got = upstream_.read(block);
    if (got < 0) return fail(upstream_.failure());
    return got;
}

ssize_t Checked::read(const unsigned char** block) {
    const ssize_t got = upstream_.read(block);
    if (got < 0) return fail(upstream_.failure());
    if (got == 0) {
        // The verdict falls only when the end is read, after the bytes have gone out, so a
        // mismatch shows in damaged() and not as a failed read.
        damaged_ = damaged_ || crc_ != expectedCrc_ || size_ != expectedSize_;
        return 0;
    }
    crc_ = crc32Of(crc_, *block, static_cast<std::size_t>(got));
    size_ += static_cast<std::uint64_t>(got);
    return got;
}

ssize_t Scanned::read(const unsigned char** block) {
    // Stopping early looks like a normal end to the caller, and nothing more is read upstream.
    if ((stopAtFound_ && stream_.found()) || abandoned_(context_)) return 0;
    const ssize_t got = upstream_.read(block);
    if (got < 0) return fail(upstream_.failure());
    if (got == 0) return 0;
    const auto n = static_cast<std::uint64_t>(got);
    const bool hole = upstream_.hole();
    if (hole || countBytes_) {
        // fetch_add hands each thread its own stretch of the shared count. With a limit of 1000, a
        // 300-byte block starting at 900 has 100 bytes scanned before the read fails; one starting
        // at 1200 has none.
        const std::uint64_t before = count_.unpacked.fetch_add(n, std::memory_order_relaxed);
        if (before + n > count_.limit) {
            // The bytes up to the limit are looked at: what they hold came first.
            if (before < count_.limit) {
                const std::size_t within = static_cast<std::size_t>(count_.limit - before);
                if (hole) {
                    stream_.feedZeros(within);
                } else {
                    stream_.feed(*block, within);
                }
            }
            return fail(ScanFailure::UnpackLimitReached);
        }
    }
    if (hole) {
        stream_.feedZeros(n);
    } else {
        stream_.feed(*block, static_cast<std::size_t>(got));
    }
    return got;
}

// Useful for what reading sets off in the wrappers, such as scanning and checksums. True means
// only that the end was reached: damaged() must be asked separately.
bool drain(Source& source) {
    const unsigned char* block = nullptr;
    ssize_t got;
    while ((got = source.read(&block)) > 0) {
    }
    return got == 0;
}

}  // namespace vorlane::unpack
