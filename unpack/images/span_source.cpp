/*
 * Reads a bounded stretch of an open file through its descriptor. The position kept here is
 * relative to the stretch and is added to its start for each read; seeking only moves it. placeOf
 * turns a source into such a descriptor, start and length.
 */
#include "unpack/images/span_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "scan/file_read.h"

namespace vorlane::unpack {

SpanSource::SpanSource(int fd, std::uint64_t begin, std::uint64_t length, std::atomic<std::uint64_t>* counted)
    : fd_(fd), begin_(begin), length_(length), buffer_(256 << 10), counted_(counted) {}

ssize_t SpanSource::read(const unsigned char** block) {
    if (cancelled()) return fail(ScanFailure::ReadError);
    if (position_ >= length_) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length_ - position_));
    const ssize_t got = readOnce(fd_, buffer_.data(), want, begin_ + position_);
    if (got < 0) return fail(readFailure(errno));
    // The file ends before the span does: it was cut short.
    if (got == 0) return fail(ScanFailure::DamagedArchive);
    position_ += static_cast<std::uint64_t>(got);
    if (counted_ != nullptr) counted_->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    *block = buffer_.data();
    return got;
}

std::int64_t SpanSource::seek(std::int64_t offset, int whence) {
    // Any whence but SEEK_CUR and SEEK_END counts from the start. Of 100 bytes, SEEK_END with -30
    // gives 70, while -101 gives -1 and leaves the position alone. Going past the end is allowed;
    // read() then returns 0.
    const std::int64_t base = whence == SEEK_CUR   ? static_cast<std::int64_t>(position_)
                              : whence == SEEK_END ? static_cast<std::int64_t>(length_)
                                                   : 0;
    if (offset < -base) return -1;
    position_ = static_cast<std::uint64_t>(base + offset);
    return static_cast<std::int64_t>(position_);
}

bool placeOf(const Source& source, int& fd, std::uint64_t& begin, std::uint64_t& length) {
    if (source.fileSpan(fd, begin, length)) return true;
    fd = source.descriptor();
    // Without a span of its own, the source is taken whole, from offset 0.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    begin = 0;
    length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

}  // namespace vorlane::unpack
