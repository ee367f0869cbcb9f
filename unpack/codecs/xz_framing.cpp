/*
 * Walks an xz file as a state machine: nextBlock() loops over part_, and each parse method either
 * moves part_ on or leaves a failure and returns false. The loop pauses after a block header; the
 * caller must then take that block's data from the same input and report it to counted() before
 * calling again. Those counts build up index_, which the stream's index and footer must match.
 */
#include "unpack/codecs/xz_framing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "unpack/codecs/lzma_shared.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kHeaderSize = LZMA_STREAM_HEADER_SIZE;

}  // namespace

XzFraming::~XzFraming() { lzma_index_hash_end(index_, nullptr); }

void XzFraming::setFailure(ScanFailure why) {
    // The first cause stays: when have() stores upstream's failure, the DamagedArchive its caller
    // then reports does not replace it.
    if (failure_ == ScanFailure::None) failure_ = why;
}

bool XzFraming::nextBlock(lzma_block& b) {
    while (failure_ == ScanFailure::None) {
        switch (part_) {
            case Part::StreamHeader:
                if (!parseStreamHeader()) return false;
                break;
            case Part::BlockOrIndex: {
                if (!have(1)) {
                    setFailure(ScanFailure::DamagedArchive);
                    return false;
                }
                // A block header never starts with zero, so zero marks the index. It stays unread
                // because the index decoder expects it.
                if (*at() == 0) {
                    part_ = Part::Index;
                    break;
                }
                b.version = 1;
                b.check = flags_.check;
                b.ignore_check = !lzma_check_is_supported(flags_.check);
                // The first byte gives the header's length as (byte + 1) * 4, so 2 means 12 bytes.
                b.header_size = lzma_block_header_size_decode(*at());
                if (!have(b.header_size)) {
                    setFailure(ScanFailure::DamagedArchive);
                    return false;
                }
                // The caller must supply the filter array in b, and must free the filter options
                // that liblzma allocates here.
                const lzma_ret r = lzma_block_header_decode(&b, nullptr, at());
                if (r != LZMA_OK) {
                    setFailure(lzmaFailure(r));
                    return false;
                }
                consume(b.header_size);
                return true;
            }
            case Part::Index:
                if (!parseIndex()) return false;
                break;
            case Part::Footer:
                if (!parseFooter()) return false;
                break;
            case Part::Padding:
                if (!parsePadding()) return false;
                break;
            case Part::End: return false;
        }
    }
    return false;
}

bool XzFraming::counted(const lzma_block& b) {
    // Needs the compressed size, so the block must be decoded first. The hash takes no more blocks
    // once parseIndex() has begun.
    if (lzma_index_hash_append(index_, lzma_block_unpadded_size(&b), b.uncompressed_size) == LZMA_OK) return true;
    setFailure(ScanFailure::DamagedArchive);
    return false;
}

bool XzFraming::have(std::size_t n) {
    while (available() < n) {
        if (inputEnded_) return false;
        if (inputAt_ > 0) {
            // Drops the bytes already taken and moves the rest to the front, so earlier pointers
            // from at() no longer hold.
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputAt_));
            inputAt_ = 0;
        }
        const unsigned char* in = nullptr;
        const ssize_t got = upstream_.read(&in);
        if (got < 0) {
            setFailure(upstream_.failure());
            inputEnded_ = true;
            return false;
        }
        if (got == 0) {
            inputEnded_ = true;
            return false;
        }
        input_.insert(input_.end(), in, in + got);
    }
    return true;
}

bool XzFraming::take(std::size_t n, Mapped& into) {
    if (!into.allocate(n)) throw std::bad_alloc();
    std::size_t filled = std::min(n, available());
    if (filled > 0) std::memcpy(into.data(), at(), filled);
    consume(filled);
    // The rest straight from upstream, not through the input buffer.
    while (filled < n) {
        if (inputEnded_) return false;
        const unsigned char* in = nullptr;
        const ssize_t got = upstream_.read(&in);
        if (got <= 0) {
            if (got < 0) setFailure(upstream_.failure());
            inputEnded_ = true;
            return false;
        }
        const std::size_t use = std::min(static_cast<std::size_t>(got), n - filled);
        std::memcpy(into.data() + filled, in, use);
        filled += use;
        // The last read may reach past n: with 10 bytes missing and 64 read, 10 are copied and 54
        // kept as input.
        input_.assign(in + use, in + got);
        inputAt_ = 0;
    }
    return true;
}

void XzFraming::consume(std::size_t n) {
    inputAt_ += n;
    if (inputAt_ == input_.size()) {
        input_.clear();
        inputAt_ = 0;
    }
}

bool XzFraming::parseStreamHeader() {
    if (!have(kHeaderSize)) {
        setFailure(ScanFailure::DamagedArchive);
        return false;
    }
    const lzma_ret r = lzma_stream_header_decode(&flags_, at());
    if (r != LZMA_OK) {
        setFailure(lzmaFailure(r));
        return false;
    }
    consume(kHeaderSize);
    // Passing the old hash reuses its memory for the next stream and clears the previous stream's
    // counts.
    index_ = lzma_index_hash_init(index_, nullptr);
    if (index_ == nullptr) {
        setFailure(ScanFailure::OutOfMemory);
        return false;
    }
    part_ = Part::BlockOrIndex;
    return true;
}

bool XzFraming::parseIndex() {
    for (;;) {
        if (!have(1)) {
            setFailure(ScanFailure::DamagedArchive);
            return false;
        }
        std::size_t used = 0;
        // LZMA_OK means the index goes on past the bytes at hand; the decoder keeps its place
        // while the loop fetches more.
        const lzma_ret r = lzma_index_hash_decode(index_, at(), &used, available());
        consume(used);
        if (r == LZMA_STREAM_END) {
            part_ = Part::Footer;
            return true;
        }
        if (r != LZMA_OK) {
            setFailure(lzmaFailure(r));
            return false;
        }
    }
}

bool XzFraming::parseFooter() {
    lzma_stream_flags footer{};
    // A stream header carries no backward size, so the flags comparison cannot cover it; it is
    // checked apart, against the index just read.
    if (!have(kHeaderSize) || lzma_stream_footer_decode(&footer, at()) != LZMA_OK ||
        lzma_stream_flags_compare(&flags_, &footer) != LZMA_OK || footer.backward_size != lzma_index_hash_size(index_)) {
        setFailure(ScanFailure::DamagedArchive);
        return false;
    }
    consume(kHeaderSize);
    padding_ = 0;
    part_ = Part::Padding;
    return true;
}

// Zeros in fours after a stream, then the end or another stream.
bool XzFraming::parsePadding() {
    for (;;) {
        if (!have(1)) {
            // have() also returns false when upstream fails, which must not pass for a proper end.
            if (failure_ != ScanFailure::None) return false;
            if (padding_ % 4 != 0) {
                setFailure(ScanFailure::DamagedArchive);
                return false;
            }
            part_ = Part::End;
            return true;
        }
        const unsigned char* p = at();
        const std::size_t n = available();
        std::size_t zeros = 0;
        while (zeros < n && p[zeros] == 0) ++zeros;
        // Summed across reads: 3 zeros and then 5 make 8, which passes, while 6 in all fails.
        padding_ += zeros;
        consume(zeros);
        if (zeros < n) {
            if (padding_ % 4 != 0) {
                setFailure(ScanFailure::DamagedArchive);
                return false;
            }
            part_ = Part::StreamHeader;
            return true;
        }
    }
}

}  // namespace vorlane::unpack
