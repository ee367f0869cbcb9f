// The payload of an RPM package: what follows its lead and its headers,
// a cpio archive, compressed or not, handed on as a stream's bytes to be
// looked into like any other. The headers are passed over as bsdtar does:
// each may be followed by zero bytes of padding, and the payload starts at
// the first place that holds no header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class RpmSource : public Source {
public:
    explicit RpmSource(Source& upstream) : in_(upstream) {}
    ssize_t read(const unsigned char** block) override;

private:
    // Passes over the lead and the headers, up to the payload's first bytes.
    ScanFailure findPayload();

    Cursor in_;
    bool started_ = false;
    unsigned char first_[16] = {};  // the payload's first bytes, read as a header's place
    bool firstServed_ = false;
};

}  // namespace vorlane::unpack
