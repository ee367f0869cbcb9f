// The decoded bytes of a bzip2 stream whose blocks are decoded side by
// side, as tasks on the pool, and handed on in order.
//
// A block starts with a 48-bit magic at any bit, so the input is cut at
// every place such a magic shows. Each piece is decoded by libbz2 as a
// stream of its own: a header, the piece moved to start on a byte, and an
// end whose combined CRC is the block's own. A piece counts as a block
// only when libbz2 takes it whole and ends exactly where the piece does;
// its bytes are then those libbz2 gives reading the stream in order. A
// magic inside packed data is a false cut, and the pieces on either side
// of it fail: the failing piece is joined with those after it until it is
// one block, and a block that never decodes is read as libbz2 reads it,
// then reported damaged. Streams one after the other, as pbzip2 writes
// them, are read as the one-at-a-time reader reads them. What the pieces
// decoded ahead give together stays within what the unpack limit still
// lets the reader take: a piece that would go past it is left for the
// reader to decode when it comes to it.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "exec/pipeline.h"
#include "exec/pool.h"
#include "unpack/codecs/bzip2_input.h"
#include "unpack/codecs/bzip2_piece.h"
#include "unpack/core/budget.h"
#include "unpack/core/mapped.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class Bzip2BlocksSource : public Source {
public:
    // Up to `width` pieces in flight on `pool`. What the reader is handed
    // is counted in `count`, when given, by the reader.
    Bzip2BlocksSource(Source& upstream, MemoryChain& chain, exec::Pool& pool, unsigned width,
                      const UnpackCount* count = nullptr);
    ~Bzip2BlocksSource() override;
    Bzip2BlocksSource(const Bzip2BlocksSource&) = delete;
    Bzip2BlocksSource& operator=(const Bzip2BlocksSource&) = delete;

    ssize_t read(const unsigned char** block) override;

private:
    using Piece = bzip2::Piece;
    using PiecePtr = std::shared_ptr<Piece>;
    enum class Expect { FirstHeader, Header, Mark };
    enum class Here { None, Checked, Failing };

    // Cuts pieces ahead of the reader while the window has room.
    void readAhead();
    // How a piece that is cut is to be decoded: ahead, by whichever thread
    // is free, or by the reader when it comes to it.
    exec::Pipeline::Start queue(Piece& piece, std::uint64_t& bytes);
    // Decodes a piece on whichever thread takes it; what it holds then is
    // its output alone.
    void work(Piece& piece, bool head);
    // What the unpack limit still lets the reader take.
    std::uint64_t allowance() const;
    // The pieces before bit `at` are gone; the next starts there.
    void dropBefore(std::uint64_t at);
    // What reading in order meets at `at_`: 1 go on, 0 the end, -1 failed.
    int readHeader();
    int readMark(const unsigned char** block, ssize_t& got);
    // The head piece did not decode on its own: joins those after it.
    void join(const PiecePtr& head);
    bool startHere(std::uint64_t begin, std::uint64_t end, std::uint32_t crc, Here how);
    void endHere();
    ssize_t readHere(const unsigned char** block);
    // The block at the head is read: on to what follows it.
    void passBlock(std::uint64_t end, std::uint32_t crc, bzip2::Ends ends);
    void setFailure(ScanFailure why);

    ScanFailure pending_ = ScanFailure::None;  // reported once the bytes before it are out
    // The input read so far, from the piece being read on; a failure to
    // read it goes to pending_.
    bzip2::Input input_;
    MemoryChain& chain_;
    const std::uint64_t share_;  // what the pieces in flight may hold together
    const UnpackCount* count_;

    // Where the next piece is cut from.
    std::uint64_t cut_ = 0;
    unsigned cutLevel_ = 9;

    // What reading in order expects at bit `at_`.
    Expect expect_ = Expect::FirstHeader;
    std::uint64_t at_ = 0;
    unsigned level_ = 9;
    std::uint32_t combined_ = 0;  // the combined CRC of the stream's blocks so far
    PiecePtr handed_;             // whose bytes were handed on last

    // A block decoded here, a piece at a time: one too large to be held
    // whole, or one that never decodes, read for what libbz2 makes of it.
    Here here_ = Here::None;
    std::vector<unsigned char> hereIn_;
    bz_stream stream_{};
    bool streaming_ = false;
    std::uint64_t hereEnd_ = 0;
    std::uint32_t hereCrc_ = 0;
    bzip2::Ends hereEnds_ = bzip2::Ends::Mark;
    bool hereFailNext_ = false;  // its bytes are out; the failure is next
    Reservation hereMemory_;
    Block out_;

    MappedCache tables_;  // libbz2's, kept from block to block
    // The pieces cut and not yet read past, what they decoded counted
    // ahead of the reader. Last: stopped before the rest goes.
    exec::Pipeline pieces_;
};

}  // namespace vorlane::unpack
