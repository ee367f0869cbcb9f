// Bytes [begin, begin + length) of a file, as a source that seeks within
// them and says where they lie: a partition of a disk, read by its place
// as often as it is read, without a spool.
#pragma once

#include <atomic>
#include <cstdint>

#include "unpack/core/source.h"

namespace vorlane::unpack {

class SpanSource : public Source {
public:
    // `counted`, when given, counts the bytes read.
    SpanSource(int fd, std::uint64_t begin, std::uint64_t length, std::atomic<std::uint64_t>* counted = nullptr);
    ssize_t read(const unsigned char** block) override;
    bool seekable() const override { return true; }
    std::int64_t seek(std::int64_t offset, int whence) override;
    bool fileView(int& fd, std::uint64_t& at) const override {
        fd = fd_;
        at = begin_ + position_;
        return true;
    }
    bool fileSpan(int& fd, std::uint64_t& begin, std::uint64_t& length) const override {
        fd = fd_;
        begin = begin_;
        length = length_;
        return true;
    }
    bool drained() const override { return position_ >= length_; }

private:
    int fd_;
    std::uint64_t begin_, length_;
    std::uint64_t position_ = 0;
    Block buffer_;
    std::atomic<std::uint64_t>* counted_;
};

// Where the bytes of `source` lie in a file: the whole of the file behind
// it, or a span of one. Formats that seek are always handed one of these.
bool placeOf(const Source& source, int& fd, std::uint64_t& begin, std::uint64_t& length);

}  // namespace vorlane::unpack
