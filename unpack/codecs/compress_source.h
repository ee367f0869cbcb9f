// The decoded bytes of a compress (.Z) stream: LZW codes of 9 to 16 bits
// (a table of fewer bits has 9-bit codes, as gzip reads it),
// read in groups of eight as the compress program writes them.
#pragma once

#include <cstdint>
#include <memory>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class CompressSource : public Source {
public:
    explicit CompressSource(Source& upstream);
    ~CompressSource() override;
    CompressSource(const CompressSource&) = delete;
    CompressSource& operator=(const CompressSource&) = delete;

    ssize_t read(const unsigned char** block) override;

private:
    // The next `bits` bits of the input, low bits first; false at its end.
    bool take(unsigned bits, std::uint32_t& value);
    // Skips what is left of the current group of eight codes, as compress
    // does whenever the code width changes.
    bool skipToGroupEnd();

    struct Tables;
    Cursor in_;
    std::unique_ptr<Tables> tables_;
    Block out_;
    std::uint64_t bitBuffer_ = 0;
    unsigned bitCount_ = 0;
    std::uint64_t groupBits_ = 0;  // bits taken since the group count began
    bool started_ = false;
    bool ended_ = false;
    unsigned maxBits_ = 16;
    bool blockMode_ = true;
    unsigned width_ = 9;
    std::uint32_t freeCode_ = 256;
    std::int32_t previous_ = -1;
    unsigned char lastFirst_ = 0;
    // Decoded bytes of the last code still to hand over.
    std::size_t pendingFrom_ = 0, pendingTo_ = 0;
};

}  // namespace vorlane::unpack
