// The decoded bytes of a zstd stream, with libzstd: frames one after the
// other, skippable ones skipped. Its window is charged to the memory
// budget as it is written.
#pragma once

#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

struct ZSTD_DCtx_s;

namespace vorlane::unpack {

class ZstdSource : public Source {
public:
    // With `ownFramesOnly`, the stream ends before bytes that start no
    // frame, which are not its: one found inside other bytes.
    ZstdSource(Source& upstream, MemoryChain& chain, bool ownFramesOnly = false);
    ~ZstdSource() override;
    ZstdSource(const ZstdSource&) = delete;
    ZstdSource& operator=(const ZstdSource&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    Cursor in_;
    ZSTD_DCtx_s* context_;
    Reservation memory_;
    Block out_;
    bool ended_ = false;
    bool frameOpen_ = false;  // a frame has begun and not yet ended
    bool ownFramesOnly_;
    bool anyFrame_ = false;  // one has ended
    std::uint64_t produced_ = 0;
};

}  // namespace vorlane::unpack
