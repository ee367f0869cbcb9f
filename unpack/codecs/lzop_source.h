// The decoded bytes of an lzop file: its header, then blocks of LZO1X
// decoded with liblzo2 (and lzop's delta filter undone), each checked
// against the Adler-32 or CRC-32 its header asks for; files one after
// another, as lzop -d writes them out.
// Read here: libarchive would start an lzop program for them. Its row of
// the registry, its bid and its decoder's making are in lzop_source.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

// The file name an lzop header at the start of `head` holds, or empty.
std::string lzopName(const unsigned char* head, std::size_t size);

class LzopSource : public Source {
public:
    LzopSource(Source& upstream, MemoryChain& chain);
    ssize_t read(const unsigned char** block) override;

private:
    bool take32(std::uint32_t& value);
    // A file's header after its magic; the failure, or None.
    ScanFailure header();
    // Buffers for a block of these sizes, charged to the budget.
    bool room(std::size_t packed, std::size_t unpacked);

    Cursor in_;
    Reservation memory_;
    std::unique_ptr<Block> packed_, out_;
    bool inFile_ = false;  // between a header and its end block
    bool first_ = true;
    bool ended_ = false;
    std::uint32_t flags_ = 0;
    std::uint32_t filter_ = 0;  // the width of the delta the blocks were stored with, or 0
    ScanFailure pending_ = ScanFailure::None;  // given once the bytes before it are handed over
};

}  // namespace vorlane::unpack
