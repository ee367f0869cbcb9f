// The decoded bytes of a compressed Flash file, as 7z extracts them: the
// header of the uncompressed form ("FWS", the version, the length), then
// the body, which follows a "CWS" header as a zlib stream and a "ZWS" one
// as raw LZMA. The length in the header must be what the body decodes to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class SwfSource : public Source {
public:
    SwfSource(Source& upstream, MemoryChain& chain);
    ~SwfSource() override;
    SwfSource(const SwfSource&) = delete;
    SwfSource& operator=(const SwfSource&) = delete;
    ssize_t read(const unsigned char** block) override;
    bool damaged() const override { return wrongLength_ || (body_ && body_->damaged()); }

private:
    // Reads the header and sets up the body's decoder; the failure, or None.
    ScanFailure start();

    Cursor in_;
    MemoryChain& chain_;
    unsigned char header_[8] = {};
    std::uint32_t length_ = 0;
    std::optional<PrefixedSource> lzmaBody_;  // an LZMA body as an .lzma stream
    std::unique_ptr<Source> body_;
    std::uint64_t produced_ = 0;
    std::optional<std::uint64_t> lzmaLeft_;  // what an LZMA body has still to give
    bool started_ = false;
    bool wrongLength_ = false;
};

}  // namespace vorlane::unpack
