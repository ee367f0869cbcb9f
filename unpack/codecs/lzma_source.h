// The decoded bytes of an xz, lzma or lzip stream. The decoder's memory is
// taken from the process's budget as it is used: a dictionary is written
// as the output grows, so a stream needs at most its dictionary, and never
// more than it has decoded.
#pragma once

#include <lzma.h>

#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/formats.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class LzmaSource : public Source {
public:
    // With `oneStream`, an xz or lzip stream ends with its first stream, and
    // whatever follows is not its: one found inside other bytes.
    LzmaSource(Source& upstream, Kind kind, MemoryChain& chain, bool oneStream = false);
    ~LzmaSource() override;
    LzmaSource(const LzmaSource&) = delete;
    LzmaSource& operator=(const LzmaSource&) = delete;

    ssize_t read(const unsigned char** block) override;
    // Bytes decoded so far.
    std::uint64_t produced() const { return produced_; }

private:
    // Holds what the decoder now touches: its tables, and as much of its
    // dictionary as it has written.
    bool chargeUse();

    Cursor in_;
    Kind kind_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool ended_ = false;
    ScanFailure pending_ = ScanFailure::None;  // after the bytes decoded before it
    Reservation memory_;
    std::uint64_t produced_ = 0;
    Block out_;
};

}  // namespace vorlane::unpack
