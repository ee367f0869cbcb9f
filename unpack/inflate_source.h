// Deflate data decoded with ISA-L's inflate, which keeps the CRC-32 of what
// it writes as it goes: raw deflate (zip members), gzip streams, and zlib
// streams (compressed Flash files), whose Adler-32 it checks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "unpack/source.h"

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
    bool nextMember();

    Source& upstream_;
    Framing framing_;
    std::unique_ptr<inflate_state> state_;
    Block out_;
    bool inputEnded_ = false;
    bool ended_ = false;
    bool damaged_ = false;
    bool memberStarted_ = false;  // a gzip member has given output
    std::uint64_t produced_ = 0;
};

}  // namespace vorlane::unpack
