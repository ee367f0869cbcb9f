// The decoded bytes of a bzip2 stream, with libbz2: streams one after the
// other, as pbzip2 writes them.
#pragma once

#include <bzlib.h>

#include <vector>

#include "unpack/core/source.h"

namespace vorlane::unpack {

class Bzip2Source : public Source {
public:
    explicit Bzip2Source(Source& upstream);
    ~Bzip2Source() override;
    Bzip2Source(const Bzip2Source&) = delete;
    Bzip2Source& operator=(const Bzip2Source&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    // Reads the next block from upstream into the decoder; false on failure.
    bool refill();
    // At least `n` bytes of input at hand, unless the input ends first;
    // false on failure.
    bool lookAhead(unsigned n);
    Source& upstream_;
    bz_stream stream_{};
    bool ready_ = false;
    bool inputEnded_ = false;
    bool ended_ = false;
    ScanFailure failNext_ = ScanFailure::None;  // once the bytes before it are out
    Block out_;
    std::vector<char> joined_;  // input that spans upstream's blocks
};

}  // namespace vorlane::unpack
