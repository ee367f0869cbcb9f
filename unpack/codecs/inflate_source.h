// Deflate data decoded with ISA-L's inflate, which keeps the CRC-32 of what
// it writes as it goes: raw deflate (zip members), gzip streams, and zlib
// streams (compressed Flash files), whose Adler-32 it checks. A gzip
// member's header is read here, whatever the blocks it comes in (ISA-L's
// own reader takes a header's flags from memory it never set when a name
// or a comment goes on into the next block); ISA-L decodes the deflate data
// and checks the trailer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

struct inflate_state;

namespace vorlane::unpack {

class InflateSource : public Source {
public:
    enum class Framing { Raw, Gzip, Zlib };
    InflateSource(Source& upstream, Framing framing);
    ~InflateSource() override;
    InflateSource(const InflateSource&) = delete;
    InflateSource& operator=(const InflateSource&) = delete;

    ssize_t read(const unsigned char** block) override;
    // A gzip member's or a zlib stream's trailer did not match what it holds.
    bool damaged() const override { return damaged_; }
    bool drained() const override;

    // Of the raw data decoded so far.
    std::uint32_t crc() const;
    std::uint64_t produced() const { return produced_; }

private:
    enum class HeaderRead { Whole, NoMember, Failed };
    // A gzip member's header, read whole; NoMember where the stream ends
    // cleanly before one.
    HeaderRead readHeader(ScanFailure& why);
    void startMember();

    Cursor in_;
    Framing framing_;
    std::unique_ptr<inflate_state> state_;
    Block out_;
    bool ended_ = false;
    bool damaged_ = false;
    bool header_;  // a gzip member's header is still to be read
    std::uint64_t produced_ = 0;
    std::uint64_t members_ = 0;  // gzip members read to their end
};

}  // namespace vorlane::unpack
