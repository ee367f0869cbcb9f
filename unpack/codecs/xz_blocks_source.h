// The decoded bytes of an xz stream whose blocks are decoded side by side,
// as tasks on the pool, and handed on in order. A block whose header gives
// its sizes (as every multi-threaded xz writes) is read whole and decoded
// by whichever thread is free; any other block is decoded here, in one
// stream, as liblzma's own stream decoder would. The stream's index,
// footer and padding are checked as that decoder checks them. No block
// goes to a task whose bytes, with those ahead of it, the unpack limit
// would not let the reader take.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "exec/pipeline.h"
#include "exec/pool.h"
#include "unpack/codecs/xz_framing.h"
#include "unpack/core/budget.h"
#include "unpack/core/mapped.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class XzBlocksSource : public Source {
public:
    // Up to `width` blocks in flight on `pool`. What the reader is handed is
    // counted in `count`, when given, by the reader.
    XzBlocksSource(Source& upstream, MemoryChain& chain, exec::Pool& pool, unsigned width,
                   const UnpackCount* count = nullptr);
    ~XzBlocksSource() override;
    XzBlocksSource(const XzBlocksSource&) = delete;
    XzBlocksSource& operator=(const XzBlocksSource&) = delete;

    ssize_t read(const unsigned char** block) override;

private:
    struct Filters {
        lzma_filter list[LZMA_FILTERS_MAX + 1];
        Filters();
        ~Filters();
    };
    // One block read whole, to be decoded by any thread.
    struct Slot : exec::Pipeline::Piece {
        lzma_block block{};
        Filters filters;
        Mapped in;
        Mapped out;
        std::size_t outSize = 0;
        std::size_t given = 0;  // of the output, what is handed over: all but what follows damage
        Reservation memory;
        lzma_ret result = LZMA_OK;
    };
    // Reads headers and whole blocks ahead while the window has room;
    // stops at a block that must be decoded here, or at a failure.
    void readAhead();
    // Whether a block whose header is read went to a task, or is to be
    // decoded here, or waits for room in the window.
    enum class Queued { Yes, Here, Later };
    Queued queueBlock(std::shared_ptr<Slot>& slot);
    bool place(std::shared_ptr<Slot>& slot);
    // Decodes a slot, on whichever thread takes it; what it holds then is
    // its output alone.
    void decode(Slot& slot);
    // Decodes the block kept in `streamed_` here, a piece at a time.
    ssize_t readStreamed(const unsigned char** block);

    ScanFailure pending_ = ScanFailure::None;  // reported once every block before it is out
    ScanFailure after_ = ScanFailure::None;    // reported after the bytes a failing block gave
    // The stream's input, and what lies around its blocks; a failure there
    // goes to pending_.
    XzFraming framing_;
    MemoryChain& chain_;
    const std::uint64_t share_;  // what the blocks in flight may hold together
    const UnpackCount* count_;

    bool handedHead_ = false;  // the first slot's output is out; drop it next

    std::shared_ptr<Slot> waiting_;   // a block read up to its data, waiting for room
    std::shared_ptr<Slot> streamed_;  // a block decoded here
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool streaming_ = false;
    Reservation streamMemory_;
    std::uint64_t streamedOut_ = 0;
    std::uint64_t streamUse_ = 0;
    Block out_;

    // The blocks in flight, what they decode to counted ahead of the
    // reader. Last: stopped before the rest goes.
    exec::Pipeline slots_;
};

}  // namespace vorlane::unpack
