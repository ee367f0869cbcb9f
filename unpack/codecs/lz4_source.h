// The decoded bytes of an lz4 stream, with liblz4: frames, skippable
// frames, and the legacy format that kernels and older tools write.
#pragma once

#include <memory>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

struct LZ4F_dctx_s;

namespace vorlane::unpack {

class Lz4Source : public Source {
public:
    explicit Lz4Source(Source& upstream);
    ~Lz4Source() override;
    Lz4Source(const Lz4Source&) = delete;
    Lz4Source& operator=(const Lz4Source&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    ssize_t readFrames(const unsigned char** block);
    ssize_t readLegacy(const unsigned char** block);

    Cursor in_;
    LZ4F_dctx_s* context_ = nullptr;
    std::unique_ptr<Block> out_;
    std::unique_ptr<Block> packed_;  // a legacy block's packed bytes
    bool started_ = false;
    bool legacy_ = false;
    bool ended_ = false;
    std::size_t hint_ = 1;  // liblz4's word on what the frame still needs; 0 between frames
};

}  // namespace vorlane::unpack
