// The decoded bytes of an lzma ("alone") stream of any literal context and
// position bits, lc up to 8 and lp up to 4, as 7z reads them: liblzma
// takes lc + lp up to 4 only. Decoded here a symbol at a time, which is
// slower than liblzma, so only such streams come here. The dictionary is
// charged to the budget as it is written, up to its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class LzmaWideSource : public Source {
public:
    LzmaWideSource(Source& upstream, MemoryChain& chain);
    ssize_t read(const unsigned char** block) override;

private:
    using Prob = std::uint16_t;
    struct Lengths {
        Prob choice = 1024, choice2 = 1024;
        Prob low[16][8], mid[16][8], high[256];
        Lengths();
    };

    bool start();
    // The next input byte; 0 once the input is short, with short_ set.
    unsigned char next();
    void normalize();
    unsigned bit(Prob& p);
    unsigned direct(unsigned count);
    unsigned tree(Prob* probs, unsigned bits);
    unsigned reverseTree(Prob* probs, unsigned bits);
    unsigned length(Lengths& l, unsigned posState);
    std::uint32_t distance(unsigned len);
    // Decodes symbols into the block while a longest match still fits.
    ScanFailure decode(unsigned char* out, std::size_t room, std::size_t& made);
    bool put(unsigned char b, unsigned char* out, std::size_t& made);
    unsigned char back(std::uint32_t distance) const;
    bool decodedEnough() const { return known_ && left_ == 0; }
    // Why the input ran short: the upstream's failure, or the stream cut.
    ScanFailure shortBy() const { return in_.shortBy(ScanFailure::DamagedArchive); }

    Cursor in_;
    Reservation memory_;
    Block out_;
    bool short_ = false;
    bool started_ = false;
    bool ended_ = false;
    ScanFailure after_ = ScanFailure::None;  // reported after the bytes decoded before it

    unsigned lc_ = 0, lp_ = 0, pb_ = 0;
    std::uint32_t dictionarySize_ = 0;
    bool known_ = false;
    std::uint64_t left_ = 0;  // of a known size

    std::uint32_t range_ = 0xFFFFFFFF, code_ = 0;

    // The dictionary: written in order until it holds its size, then round.
    std::vector<unsigned char> window_;
    std::size_t windowCap_ = 0, windowAt_ = 0;
    bool windowFull_ = false;
    std::uint64_t written_ = 0;

    unsigned state_ = 0;
    std::uint32_t rep_[4] = {};
    std::vector<Prob> literals_;
    Prob isMatch_[12 << 4], isRep_[12], isRepG0_[12], isRepG1_[12], isRepG2_[12], isRep0Long_[12 << 4];
    Prob slots_[4][64], special_[115], align_[16];
    Lengths lengths_, repLengths_;
};

}  // namespace vorlane::unpack
