// What lies around the blocks of an xz file, read and checked as
// liblzma's stream decoder checks it: each stream's header, its blocks'
// headers, its index, its footer and the zeros after it. It is read from
// the input kept here, read ahead from upstream as far as asked; a
// block's data is taken from that input by the reader of the block.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/core/mapped.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class XzFraming {
public:
    // What upstream fails with, and what is found wrong, goes to `failure`
    // unless one is there.
    XzFraming(Source& upstream, ScanFailure& failure) : upstream_(upstream), failure_(failure) {}
    ~XzFraming();
    XzFraming(const XzFraming&) = delete;
    XzFraming& operator=(const XzFraming&) = delete;

    // Reads on to the next block's header and decodes it into `block`,
    // whose filters it fills: true. False after the last stream, or at a
    // failure.
    bool nextBlock(lzma_block& block);
    // A block whose data is read whole: counted in its stream's index;
    // false when the index cannot hold it, a failure.
    bool counted(const lzma_block& block);
    // The last stream and what follows it are read, and found whole.
    bool ended() const { return part_ == Part::End; }

    // The input: at least `n` bytes of it at hand, unless it ends first.
    bool have(std::size_t n);
    const unsigned char* at() const { return input_.data() + inputAt_; }
    std::size_t available() const { return input_.size() - inputAt_; }
    void consume(std::size_t n);
    // Moves the next `n` bytes into `into`; false when the input ends first.
    bool take(std::size_t n, Mapped& into);

private:
    enum class Part { StreamHeader, BlockOrIndex, Index, Footer, Padding, End };
    bool parseStreamHeader();
    bool parseIndex();
    bool parseFooter();
    bool parsePadding();
    void setFailure(ScanFailure why);

    Source& upstream_;
    ScanFailure& failure_;
    std::vector<unsigned char> input_;
    std::size_t inputAt_ = 0;
    bool inputEnded_ = false;
    Part part_ = Part::StreamHeader;
    lzma_stream_flags flags_{};
    lzma_index_hash* index_ = nullptr;
    std::uint64_t padding_ = 0;
};

}  // namespace vorlane::unpack
