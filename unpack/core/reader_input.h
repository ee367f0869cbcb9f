// What a format's reader is made from, as its row makes it: the bytes, the
// memory it is charged to, the file's work, and for a stream how wide it
// may decode.
#pragma once

#include <cstddef>
#include <functional>

#include "unpack/core/budget.h"
#include "unpack/core/file_work.h"
#include "unpack/core/formats.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

struct ReaderInput {
    Source& source;
    MemoryChain& memory;
    FileWork& work;
    const Format& format;
    // The first bytes, as far as they are at hand.
    const unsigned char* head;
    std::size_t headSize;
    // A stream's: threads that may decode it side by side, 1 for this one
    // alone; and whether it was found inside a file's bytes, to be decoded
    // in one stream to its own end.
    unsigned width = 1;
    bool inside = false;
    // An archive's: whether its entries are no longer wanted, for a reader
    // in a worker.
    std::function<bool()> abandoned = [] { return false; };
};

}  // namespace vorlane::unpack
