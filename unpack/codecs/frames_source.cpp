#include "unpack/codecs/frames_source.h"

#include <algorithm>

#include "unpack/core/bytes.h"

namespace vorlane::unpack {

// The kind of the frame whose first bytes lie ahead, of which four at
// least are needed (fewer are neither format's frame).
Kind PastSkippableFrames::frameAhead() {
    const std::size_t here = std::min(in_.ahead(kFrameHeadBytes), kFrameHeadBytes);
    return here >= 4 ? firstFrameKind(in_.data(), here) : Kind::Plain;
}

Kind PastSkippableFrames::open() {
    Kind kind = Kind::Plain;
    for (;;) {
        // Not the whole header of a skippable frame: what is there tells.
        if (in_.ahead(8) < 8 || !isSkippableFrame(in_.data(), 8)) {
            kind = frameAhead();
            break;
        }
        // The skipped bytes were scanned as the stream's own: a file or a
        // spool is sought past them. One cut short is followed by none.
        const std::uint32_t length = le32(in_.data() + 4);
        in_.consume(8);
        if (!in_.seekPast(length)) break;
    }
    if (in_.failed()) fail(in_.failure());
    return kind;
}

ssize_t PastSkippableFrames::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    const ssize_t got = in_.read(block);
    if (got < 0) return fail(in_.failure());
    return got;
}

}  // namespace vorlane::unpack
