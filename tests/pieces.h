// A source that hands its bytes over in pieces of a set size, so that a
// decoder is seen to give the same whatever the blocks it is fed.
#pragma once

#include <algorithm>
#include <string>

#include "unpack/core/source.h"

namespace vorlane::testing {

class Pieces : public unpack::Source {
public:
    Pieces(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    ssize_t read(const unsigned char** block) override {
        if (at_ >= bytes_.size()) return 0;
        const std::size_t n = std::min(piece_, bytes_.size() - at_);
        *block = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
        at_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

}  // namespace vorlane::testing
