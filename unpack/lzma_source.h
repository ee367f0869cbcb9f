// The decoded bytes of an xz, lzma or lzip stream. The decoder's memory is
// taken from the process's budget before it is used, as liblzma reports it.
#pragma once

#include <lzma.h>

#include <vector>

#include "unpack/budget.h"
#include "unpack/sniff.h"
#include "unpack/source.h"

namespace vorlane::unpack {

class LzmaSource : public Source {
public:
    // `othersHeld`: this thread already holds other parts of the budget.
    // An xz stream of several blocks is decoded on up to `threads` threads,
    // within what the budget can spare for them.
    LzmaSource(Source& upstream, Kind kind, bool othersHeld, unsigned threads = 1);
    ~LzmaSource() override;
    LzmaSource(const LzmaSource&) = delete;
    LzmaSource& operator=(const LzmaSource&) = delete;

    ssize_t read(const unsigned char** block) override;
    // Bytes decoded so far.
    std::uint64_t produced() const { return produced_; }

private:
    Source& upstream_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool inputEnded_ = false;
    bool ended_ = false;
    bool othersHeld_;
    Reservation memory_;
    std::uint64_t produced_ = 0;
    Block out_;
};

}  // namespace vorlane::unpack
