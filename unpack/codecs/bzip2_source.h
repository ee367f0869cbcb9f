// The decoded bytes of a bzip2 stream, with libbz2: streams one after the
// other, as pbzip2 writes them.
#pragma once

#include <bzlib.h>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class Bzip2Source : public Source {
public:
    explicit Bzip2Source(Source& upstream);
    ~Bzip2Source() override;
    Bzip2Source(const Bzip2Source&) = delete;
    Bzip2Source& operator=(const Bzip2Source&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    Cursor in_;
    bz_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
    ScanFailure failNext_ = ScanFailure::None;  // once the bytes before it are out
    Block out_;
};

}  // namespace vorlane::unpack
