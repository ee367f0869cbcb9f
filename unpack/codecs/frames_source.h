// The bytes of a zstd or lz4 stream past the skippable frames at its
// start. Either format may begin with them, and they may be of any length:
// only the frame after them tells which of the two the stream is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unpack/core/cursor.h"
#include "unpack/core/formats.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class PastSkippableFrames : public Source {
public:
    explicit PastSkippableFrames(Source& upstream) : in_(upstream) {}
    // Reads past the skippable frames, with seeks where the upstream can:
    // the kind of the frame after them, Zstd or Lz4, or Plain when none
    // follows (the bytes end, a frame is cut short, or other bytes come),
    // with failure() set when the upstream failed.
    Kind open();
    // The stream from the first frame after the skippable ones.
    ssize_t read(const unsigned char** block) override;

private:
    Kind frameAhead();

    Cursor in_;
};

}  // namespace vorlane::unpack
