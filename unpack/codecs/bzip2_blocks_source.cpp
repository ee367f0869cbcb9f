#include "unpack/codecs/bzip2_blocks_source.h"

#include <algorithm>
#include <deque>
#include <new>

namespace vorlane::unpack {
namespace {

using bzip2::kCrcBits;
using bzip2::kMagicBits;
using bzip2::kMostOut;
using bzip2::decoderBytes;
using bzip2::longestBlockBits;
using bzip2::openDecoder;
using Piece = bzip2::Piece;
using Result = bzip2::Result;
using Starts = bzip2::Starts;
using Ends = bzip2::Ends;

// The pieces in flight hold at most this much together, and at most half
// the budget.
constexpr std::uint64_t kMostInFlight = std::uint64_t{512} << 20;
// A block is joined across at most this many false magics; past that it is
// read as libbz2 reads it, and reported damaged.
constexpr unsigned kMostJoins = 64;

}  // namespace

Bzip2BlocksSource::Bzip2BlocksSource(Source& upstream, MemoryChain& chain, exec::Pool& pool, unsigned width,
                                     const UnpackCount* count)
    : input_(upstream, pending_),
      chain_(chain),
      share_(std::min(chain.budget().total() / 2, kMostInFlight)),
      count_(count),
      hereMemory_(chain),
      out_(256 << 10),
      // Twice as many pieces as threads: a false cut leaves a piece that
      // only fails.
      pieces_(pool, {std::max(width, 1u), std::size_t{2} * std::max(width, 1u), share_, false},
              [this](exec::Pipeline::Piece& piece, bool head) { work(static_cast<Piece&>(piece), head); }) {}

Bzip2BlocksSource::~Bzip2BlocksSource() {
    pieces_.stop();
    endHere();
}

std::uint64_t Bzip2BlocksSource::allowance() const { return count_ != nullptr ? count_->left() : UINT64_MAX; }

void Bzip2BlocksSource::setFailure(ScanFailure why) {
    if (pending_ == ScanFailure::None) pending_ = why;
}

void Bzip2BlocksSource::readAhead() {
    while (pending_ == ScanFailure::None && pieces_.room(0)) {
        // Whether a magic starts right here is known once its bits are in.
        input_.have(cut_ + kMagicBits);
        if (input_.bits() <= cut_) return;
        if (cut_ == 0) {
            std::uint64_t digit;
            if (input_.bitsAt(24, 8, digit) && digit >= '1' && digit <= '9') cutLevel_ = static_cast<unsigned>(digit - '0');
        }
        std::deque<bzip2::Mark>& marks = input_.marks();
        while (!marks.empty() && marks.front().bit < cut_) marks.pop_front();
        const auto piece = std::make_shared<Piece>();
        if (!marks.empty() && marks.front().bit == cut_) {
            piece->starts = marks.front().end ? Starts::End : Starts::Block;
            marks.pop_front();
        }
        // It ends at the next magic, or where no block could reach.
        const std::uint64_t bound = cut_ + longestBlockBits(cutLevel_);
        for (;;) {
            if (!marks.empty()) {
                piece->ends = marks.front().bit <= bound ? Ends::Mark : Ends::Cut;
                piece->end = std::min(marks.front().bit, bound);
                break;
            }
            if (input_.ended() || input_.bits() >= bound + kMagicBits) {
                piece->ends = input_.bits() > bound ? Ends::Cut : Ends::Input;
                piece->end = std::min(input_.bits(), bound);
                break;
            }
            input_.more();
        }
        piece->begin = cut_;
        piece->level = cutLevel_;
        if (piece->starts == Starts::End) {
            // The stream that may follow says how large its blocks are.
            std::uint64_t next;
            const std::uint64_t at = (cut_ + kMagicBits + kCrcBits + 7) / 8 * 8;
            if (input_.bitsAt(at, 32, next) && next >> 8 == 0x425A68 && (next & 0xFF) >= '1' && (next & 0xFF) <= '9') {
                cutLevel_ = static_cast<unsigned>((next & 0xFF) - '0');
            }
        }
        std::uint64_t bytes = 0;
        exec::Pipeline::Start start = exec::Pipeline::Start::Done;
        if (piece->starts == Starts::Block && piece->ends != Ends::Cut) {
            piece->chunks = input_.chunksFor(piece->begin, piece->end);
            start = queue(*piece, bytes);
        } else {
            piece->result = Result::Failed;
        }
        cut_ = piece->end;
        pieces_.push(piece, bytes, start);
    }
}

exec::Pipeline::Start Bzip2BlocksSource::queue(Piece& piece, std::uint64_t& bytes) {
    bytes = decoderBytes(piece.level) + (piece.end - piece.begin) / 8 + kMostOut;
    // The reader decodes it when it comes to it: there is no room for it
    // in the share, or those ahead of it reach the unpack limit.
    piece.memory.bind(chain_);
    if (pieces_.ahead() >= allowance() || !pieces_.room(bytes) || !piece.memory.tryGrowTo(bytes)) {
        bytes = 0;
        return exec::Pipeline::Start::AtHead;
    }
    return exec::Pipeline::Start::Ahead;
}

void Bzip2BlocksSource::work(Piece& piece, bool head) {
    // The reader's own piece, not decoded ahead, takes its memory now.
    if (head && piece.memory.bytes() == 0 &&
        !piece.memory.growTo(decoderBytes(piece.level) + (piece.end - piece.begin) / 8 + kMostOut)) {
        piece.result = Result::NoMemory;
        return;
    }
    bzip2::decode(piece, head, pieces_, count_, tables_);
    piece.memory.shrinkTo(piece.outSize);
    pieces_.shrinkTo(piece, piece.outSize);
}


void Bzip2BlocksSource::dropBefore(std::uint64_t at) {
    while (!pieces_.empty() && pieces_.at<Piece>(0)->begin < at) pieces_.remove(0);
    if (pieces_.empty() && cut_ < at) cut_ = at;
    input_.dropBefore(at);
}

int Bzip2BlocksSource::readHeader() {
    // The next four bytes, or those the input ends in; a header starts on
    // a byte.
    input_.have(at_ + 32);
    unsigned char next[4];
    std::size_t n = 0;
    for (std::uint64_t byte; n < sizeof next && input_.bitsAt(at_ + 8 * n, 8, byte); ++n) next[n] = static_cast<unsigned char>(byte);
    const bzip2::AfterStream after = bzip2::afterStream(next, n);
    // After a stream, another follows only when the next bytes are a
    // header; whatever else comes is not read, as bzip2 itself takes it.
    if (expect_ == Expect::Header && after == bzip2::AfterStream::End && pending_ == ScanFailure::None) return 0;
    if (after != bzip2::AfterStream::Stream) {
        fail(pending_ != ScanFailure::None ? pending_ : ScanFailure::DamagedArchive);
        return -1;
    }
    level_ = static_cast<unsigned>(next[3] - '0');
    combined_ = 0;
    at_ += 32;
    expect_ = Expect::Mark;
    dropBefore(at_);
    return 1;
}

void Bzip2BlocksSource::passBlock(std::uint64_t end, std::uint32_t crc, Ends ends) {
    combined_ = (combined_ << 1 | combined_ >> 31) ^ crc;
    at_ = end;
    // A block the input ends right after: its stream is cut short.
    if (ends == Ends::Input) setFailure(ScanFailure::DamagedArchive);
    dropBefore(at_);
}

int Bzip2BlocksSource::readMark(const unsigned char** block, ssize_t& got) {
    const ScanFailure noMagic = pending_ != ScanFailure::None ? pending_ : ScanFailure::DamagedArchive;
    const PiecePtr head = pieces_.empty() ? nullptr : pieces_.at<Piece>(0);
    if (head == nullptr || head->begin != at_ || head->starts == Starts::Other) {
        // No magic where one must be: cut short, or not bzip2 from here.
        fail(noMagic);
        return -1;
    }
    if (head->starts == Starts::End) {
        std::uint64_t stored;
        if (!input_.bitsAt(at_ + kMagicBits, kCrcBits, stored) || stored != combined_) {
            fail(noMagic);
            return -1;
        }
        at_ = (at_ + kMagicBits + kCrcBits + 7) / 8 * 8;
        expect_ = Expect::Header;
        dropBefore(at_);
        return 1;
    }
    // While it waits, what a finished piece gave back may let the next be
    // cut.
    pieces_.head({}, [this] { readAhead(); });
    if (head->level != level_ || head->result == Result::Deferred) {
        // Cut as part of a stream of another block size, or left for the
        // reader: decoded again, with the right size.
        head->level = level_;
        head->chunks = input_.chunksFor(head->begin, head->end);
        head->memory.bind(chain_);
        if (!head->memory.growTo(decoderBytes(level_) + (head->end - head->begin) / 8 + kMostOut)) {
            fail(ScanFailure::OutOfMemory);
            return -1;
        }
        if (head->ends != Ends::Cut) bzip2::decode(*head, true, pieces_, count_, tables_);
    }
    if (head->result == Result::NoMemory) {
        fail(ScanFailure::OutOfMemory);
        return -1;
    }
    // A piece cut where no block could end is never one block.
    if (head->ends == Ends::Cut || head->result == Result::Failed) {
        join(head);
        return failure_ != ScanFailure::None ? -1 : 1;
    }
    if (head->result == Result::TooLarge) {
        return startHere(head->begin, head->end, head->crc, Here::Checked) ? 1 : -1;
    }
    // Out of the line now, kept until its bytes are read.
    passBlock(head->end, head->crc, head->ends);
    handed_ = head;
    if (head->outSize == 0) return 1;
    *block = head->out.data();
    got = static_cast<ssize_t>(head->outSize);
    return 1;
}

void Bzip2BlocksSource::join(const PiecePtr& head) {
    const std::uint64_t limit = head->begin + longestBlockBits(level_);
    input_.have(limit + kMagicBits);
    std::vector<std::uint64_t> ends;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const PiecePtr p = pieces_.at<Piece>(i);
        if (p->begin > head->end && p->begin <= limit && p->starts != Starts::Other) ends.push_back(p->begin);
    }
    for (const bzip2::Mark& m : input_.marks()) {
        if (m.bit > head->end && m.bit <= limit) ends.push_back(m.bit);
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    unsigned tries = 0;
    head->memory.bind(chain_);
    head->level = level_;
    for (const std::uint64_t end : ends) {
        // A block that failed on its own bits fails however far it goes;
        // so does one that a run of false magics kept failing.
        if (head->failedWithin || ++tries > kMostJoins) break;
        if (!head->memory.growTo(decoderBytes(level_) + (end - head->begin) / 8 + kMostOut)) {
            fail(ScanFailure::OutOfMemory);
            return;
        }
        head->end = end;
        head->chunks = input_.chunksFor(head->begin, end);
        bzip2::decode(*head, true, pieces_, count_, tables_);
        if (head->result == Result::NoMemory) {
            fail(ScanFailure::OutOfMemory);
            return;
        }
        if (head->result == Result::Failed) continue;
        // One block: the pieces it spans are parts of it.
        head->ends = Ends::Mark;
        while (pieces_.size() > 1 && pieces_.at<Piece>(1)->begin < end) pieces_.remove(1);
        if (pieces_.size() == 1 && cut_ < end) cut_ = end;
        return;
    }
    // It never decodes: read as libbz2 reads it, for the bytes it gives
    // before it fails.
    std::uint64_t crc = 0;
    input_.bitsAt(head->begin + kMagicBits, kCrcBits, crc);
    startHere(head->begin, std::min(limit, input_.bits()), static_cast<std::uint32_t>(crc), Here::Failing);
}

bool Bzip2BlocksSource::startHere(std::uint64_t begin, std::uint64_t end, std::uint32_t crc, Here how) {
    try {
        hereIn_ = bzip2::wrap(input_.chunksFor(begin, end), begin, end, level_, how == Here::Checked, crc);
    } catch (const std::bad_alloc&) {
        fail(ScanFailure::OutOfMemory);
        return false;
    }
    if (!hereMemory_.growTo(decoderBytes(level_) + hereIn_.size()) || !openDecoder(stream_, tables_)) {
        fail(ScanFailure::OutOfMemory);
        return false;
    }
    streaming_ = true;
    stream_.next_in = reinterpret_cast<char*>(hereIn_.data());
    stream_.avail_in = static_cast<unsigned>(hereIn_.size());
    here_ = how;
    hereEnd_ = end;
    hereCrc_ = crc;
    hereEnds_ = pieces_.at<Piece>(0)->ends;
    hereFailNext_ = false;
    return true;
}

void Bzip2BlocksSource::endHere() {
    if (streaming_) BZ2_bzDecompressEnd(&stream_);
    streaming_ = false;
    here_ = Here::None;
    hereIn_.clear();
    hereIn_.shrink_to_fit();
    hereMemory_.release();
}

ssize_t Bzip2BlocksSource::readHere(const unsigned char** block) {
    const ScanFailure why = pending_ != ScanFailure::None ? pending_ : ScanFailure::DamagedArchive;
    if (hereFailNext_) {
        endHere();
        return fail(why);
    }
    stream_.next_out = reinterpret_cast<char*>(out_.data());
    stream_.avail_out = static_cast<unsigned>(out_.size());
    const int r = BZ2_bzDecompress(&stream_);
    const auto made = static_cast<ssize_t>(out_.size() - stream_.avail_out);
    *block = out_.data();
    if (r == BZ_MEM_ERROR) {
        endHere();
        return fail(ScanFailure::OutOfMemory);
    }
    const bool whole = r == BZ_STREAM_END && stream_.avail_in == 0 && here_ == Here::Checked;
    if (whole) {
        endHere();
        passBlock(hereEnd_, hereCrc_, hereEnds_);
        return made;
    }
    // An error, a stream end where none may be, or the bits ran out.
    if (r != BZ_OK || (made == 0 && stream_.avail_in == 0)) {
        if (made > 0) {
            hereFailNext_ = true;
            return made;
        }
        endHere();
        return fail(why);
    }
    return made;
}

ssize_t Bzip2BlocksSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    handed_.reset();
    for (;;) {
        if (here_ != Here::None) {
            const ssize_t got = readHere(block);
            if (got != 0) return got;
            continue;
        }
        readAhead();
        if (expect_ != Expect::Mark) {
            const int r = readHeader();
            if (r <= 0) return r;
            continue;
        }
        ssize_t got = 0;
        if (readMark(block, got) < 0) return -1;
        if (got > 0) return got;
    }
}

}  // namespace vorlane::unpack
