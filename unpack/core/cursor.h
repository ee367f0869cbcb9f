// A read-ahead over a source, through which every reader of headers and
// every decoder of one stream takes its bytes: the next bytes in one piece,
// as many as the reader asks for, wherever the source's blocks end (as
// libarchive's readers look ahead in their input), then taken as they are
// used (as zlib's decoder takes its input a byte at a time). What is left
// is a source again, for the reader of what follows a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unpack/core/source.h"

namespace vorlane::unpack {

class Cursor : public Source {
public:
    explicit Cursor(Source& upstream) : upstream_(upstream), gathered_(&own_) {}
    // The same, gathering into `scratch`, a buffer kept from one cursor to
    // the next.
    Cursor(Source& upstream, std::vector<unsigned char>& scratch);
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // At least `n` of the next bytes in one piece at data(), unless the
    // bytes end or fail first: how many lie there, which may be more than
    // `n`, and fewer only at the end. Bytes that a block of the source ends
    // among are gathered, with the whole blocks they lie in. They stay
    // where they are until ahead(), next(), take(), skip() or read() is
    // called again, and are taken only by consume().
    std::size_t ahead(std::size_t n) {
        if (gatheredAt_ == gathered_->size() && blockSize_ - blockAt_ >= n) return blockSize_ - blockAt_;
        return gather(n);
    }
    const unsigned char* data() const {
        return gatheredAt_ < gathered_->size() ? gathered_->data() + gatheredAt_ : block_ + blockAt_;
    }
    // Takes `n` of the bytes ahead() gave.
    void consume(std::size_t n) {
        if (gatheredAt_ < gathered_->size()) {
            gatheredAt_ += n;
        } else {
            blockAt_ += n;
        }
    }
    // The next byte, taken; -1 at the end or on a failure.
    int next() {
        if (gatheredAt_ < gathered_->size()) return (*gathered_)[gatheredAt_++];
        if (blockAt_ < blockSize_) return block_[blockAt_++];
        return refill() ? block_[blockAt_++] : -1;
    }
    // Exactly `n` bytes into `into`; false when the bytes end or fail first.
    bool take(unsigned char* into, std::size_t n);
    // Passes over `n` bytes; false when the bytes end or fail first.
    bool skip(std::uint64_t n);
    // The same with a seek for what is not at hand, where the source can.
    bool seekPast(std::uint64_t n);

    // The bytes taken so far.
    std::uint64_t taken() const { return blockBase_ + blockAt_ - (gathered_->size() - gatheredAt_); }
    // The source failed: failure() tells why.
    bool failed() const { return failure_ != ScanFailure::None; }
    // Why the bytes ran short: the source's failure, or else `otherwise`.
    ScanFailure shortBy(ScanFailure otherwise) const { return failed() ? failure_ : otherwise; }
    // What the cursor holds of its own, for a reader that charges its memory.
    std::size_t held() const { return gathered_->capacity(); }

    // What is left: the bytes at hand, then the source's blocks as they
    // come, and its failure after the bytes before it.
    ssize_t read(const unsigned char** block) override;
    bool damaged() const override { return upstream_.damaged(); }
    bool drained() const override;
    bool fileSpan(int& fd, std::uint64_t& begin, std::uint64_t& length) const override {
        return upstream_.fileSpan(fd, begin, length);
    }

private:
    std::size_t gather(std::size_t n);
    // The source's next block, once nothing is at hand; false at its end
    // or on its failure.
    bool refill();

    Source& upstream_;
    std::vector<unsigned char> own_;
    std::vector<unsigned char>* gathered_;  // bytes gathered across blocks, before the block's
    std::size_t gatheredAt_ = 0;
    const unsigned char* block_ = nullptr;  // the source's block
    std::size_t blockSize_ = 0, blockAt_ = 0;
    std::uint64_t blockBase_ = 0;  // the source's bytes before its block
    bool ended_ = false;
};

// The next bytes of a cursor, as many as a header gave, as a source of
// their own: an archive member's stored bytes. Bytes that end first are
// a damaged archive, or the cursor's own failure.
class CursorSpan : public Source {
public:
    explicit CursorSpan(Cursor& in) : in_(in) {}
    // The member that follows, of `size` bytes.
    void start(std::uint64_t size) {
        left_ = size;
        failure_ = ScanFailure::None;
    }
    ssize_t read(const unsigned char** block) override;
    bool drained() const override { return left_ == 0; }
    // Passes over what the member's reader left; false when the bytes end
    // or fail first.
    bool skipRest();

private:
    Cursor& in_;
    std::uint64_t left_ = 0;
};

}  // namespace vorlane::unpack
