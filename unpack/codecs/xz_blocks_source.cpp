#include "unpack/codecs/xz_blocks_source.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "unpack/codecs/lzma_shared.h"
#include "unpack/core/mapped.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// Blocks larger than this, packed or not, are decoded here in one stream,
// so that a block in flight never holds much.
constexpr std::uint64_t kLargestTaskBlock = 64 * MiB;
// Blocks that decode to less than this are decoded here too: a task takes
// longer to hand over and wait for than they take to decode.
constexpr std::uint64_t kSmallestTaskBlock = 16 << 10;
// What a task decodes between looks at whether the source is still read.
constexpr std::size_t kDecodeStep = 4 << 20;
// The blocks in flight hold at most this much together, and at most half
// the budget.
constexpr std::uint64_t kMostInFlight = 512 * MiB;
// The decoder's tables and buffers beside its dictionary.
constexpr std::uint64_t kBaseUse = MiB;
constexpr std::uint64_t kChargeStep = 4 * MiB;
constexpr std::size_t kHeaderSize = LZMA_STREAM_HEADER_SIZE;

}  // namespace

XzBlocksSource::Filters::Filters() {
    for (lzma_filter& f : list) {
        f.id = LZMA_VLI_UNKNOWN;
        f.options = nullptr;
    }
}

XzBlocksSource::Filters::~Filters() {
    for (lzma_filter& f : list) std::free(f.options);
}

XzBlocksSource::XzBlocksSource(Source& upstream, MemoryChain& chain, exec::Pool& pool, unsigned width,
                               const UnpackCount* count)
    : upstream_(upstream),
      chain_(chain),
      share_(std::min(chain.budget().total() / 2, kMostInFlight)),
      count_(count),
      streamMemory_(chain),
      out_(64 << 10),
      slots_(pool, {std::max(width, 1u), std::max(width, 1u), share_, false},
             [this](exec::Pipeline::Piece& slot, bool) { decode(static_cast<Slot&>(slot)); }) {}

XzBlocksSource::~XzBlocksSource() {
    slots_.stop();
    if (streaming_) lzma_end(&stream_);
    lzma_index_hash_end(index_, nullptr);
}

void XzBlocksSource::setFailure(ScanFailure why) {
    if (pending_ == ScanFailure::None) pending_ = why;
}

bool XzBlocksSource::have(std::size_t n) {
    while (input_.size() - inputAt_ < n) {
        if (inputEnded_) return false;
        if (inputAt_ > 0) {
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

bool XzBlocksSource::take(std::size_t n, Mapped& into) {
    if (!into.allocate(n)) throw std::bad_alloc();
    std::size_t filled = std::min(n, input_.size() - inputAt_);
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
        input_.assign(in + use, in + got);
        inputAt_ = 0;
    }
    return true;
}

void XzBlocksSource::consume(std::size_t n) {
    inputAt_ += n;
    if (inputAt_ == input_.size()) {
        input_.clear();
        inputAt_ = 0;
    }
}

bool XzBlocksSource::parseStreamHeader() {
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
    index_ = lzma_index_hash_init(index_, nullptr);
    if (index_ == nullptr) {
        setFailure(ScanFailure::OutOfMemory);
        return false;
    }
    anyStream_ = true;
    part_ = Part::BlockOrIndex;
    return true;
}

XzBlocksSource::Queued XzBlocksSource::queueBlock(std::shared_ptr<Slot>& slot) {
    lzma_block& b = slot->block;
    if (b.compressed_size == LZMA_VLI_UNKNOWN || b.uncompressed_size == LZMA_VLI_UNKNOWN ||
        b.compressed_size > kLargestTaskBlock || b.uncompressed_size > kLargestTaskBlock ||
        b.uncompressed_size < kSmallestTaskBlock) {
        return Queued::Here;
    }
    const std::uint64_t decoder = lzma_raw_decoder_memusage(b.filters);
    const lzma_vli total = lzma_block_total_size(&b);
    if (decoder == UINT64_MAX || total == 0) return Queued::Here;  // the decoder here says what is wrong
    const std::size_t packed = static_cast<std::size_t>(total - b.header_size);
    const std::uint64_t bytes = decoder + packed + b.uncompressed_size;
    if (bytes > share_) return Queued::Here;
    // What the unpack limit still lets the reader take.
    const std::uint64_t allowed = count_ != nullptr ? count_->left() : UINT64_MAX;
    const bool first = slots_.empty();
    if (!first && !slots_.room(bytes)) return Queued::Later;
    // Beyond it, a block waits for the reader, who decodes it here.
    const std::uint64_t ahead = slots_.ahead();
    if (b.uncompressed_size > allowed - std::min(allowed, ahead)) return first ? Queued::Here : Queued::Later;
    slot->memory.bind(chain_);
    if (!slot->memory.tryGrowTo(bytes)) return first ? Queued::Here : Queued::Later;
    try {
        if (!take(packed, slot->in)) {
            // Cut short: what came before is handed on, then the failure.
            setFailure(ScanFailure::DamagedArchive);
            slot.reset();
            return Queued::Yes;
        }
        slot->outSize = static_cast<std::size_t>(b.uncompressed_size);
        if (!slot->out.allocate(slot->outSize)) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        setFailure(ScanFailure::OutOfMemory);
        slot.reset();
        return Queued::Yes;
    }
    if (lzma_index_hash_append(index_, lzma_block_unpadded_size(&b), b.uncompressed_size) != LZMA_OK) {
        setFailure(ScanFailure::DamagedArchive);
        slot.reset();
        return Queued::Yes;
    }
    slots_.push(slot, bytes, exec::Pipeline::Start::Ahead);
    slots_.gave(*slot, slot->outSize);
    slot.reset();
    return Queued::Yes;
}

bool XzBlocksSource::parseIndex() {
    for (;;) {
        if (!have(1)) {
            setFailure(ScanFailure::DamagedArchive);
            return false;
        }
        std::size_t used = 0;
        const lzma_ret r = lzma_index_hash_decode(index_, at(), &used, input_.size() - inputAt_);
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

bool XzBlocksSource::parseFooter() {
    lzma_stream_flags footer{};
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
bool XzBlocksSource::parsePadding() {
    for (;;) {
        if (!have(1)) {
            if (pending_ != ScanFailure::None) return false;
            if (padding_ % 4 != 0) {
                setFailure(ScanFailure::DamagedArchive);
                return false;
            }
            part_ = Part::End;
            return true;
        }
        const unsigned char* p = at();
        const std::size_t available = input_.size() - inputAt_;
        std::size_t zeros = 0;
        while (zeros < available && p[zeros] == 0) ++zeros;
        padding_ += zeros;
        consume(zeros);
        if (zeros < available) {
            if (padding_ % 4 != 0) {
                setFailure(ScanFailure::DamagedArchive);
                return false;
            }
            part_ = Part::StreamHeader;
            return true;
        }
    }
}

// A block whose header is read goes to a task, or waits for room, or is
// decoded here once the blocks before it are out; true when reading ahead
// may go on.
bool XzBlocksSource::place(std::shared_ptr<Slot>& slot) {
    switch (queueBlock(slot)) {
        case Queued::Yes: return true;
        case Queued::Later: waiting_ = std::move(slot); return false;
        case Queued::Here: streamed_ = std::move(slot); return false;
    }
    return false;
}

void XzBlocksSource::readAhead() {
    while (pending_ == ScanFailure::None && !streamed_) {
        switch (part_) {
            case Part::StreamHeader:
                if (!parseStreamHeader()) return;
                break;
            case Part::BlockOrIndex: {
                if (!slots_.room(0)) return;
                if (waiting_) {
                    // Its header was read; it waits for room in the window.
                    std::shared_ptr<Slot> slot = std::move(waiting_);
                    if (!place(slot)) return;
                    break;
                }
                if (!have(1)) {
                    setFailure(ScanFailure::DamagedArchive);
                    return;
                }
                if (*at() == 0) {
                    part_ = Part::Index;
                    break;
                }
                auto slot = std::make_shared<Slot>();
                lzma_block& b = slot->block;
                b.version = 1;
                b.check = flags_.check;
                b.ignore_check = !lzma_check_is_supported(flags_.check);
                b.filters = slot->filters.list;
                b.header_size = lzma_block_header_size_decode(*at());
                if (!have(b.header_size)) {
                    setFailure(ScanFailure::DamagedArchive);
                    return;
                }
                const lzma_ret r = lzma_block_header_decode(&b, nullptr, at());
                if (r != LZMA_OK) {
                    setFailure(lzmaFailure(r));
                    return;
                }
                consume(b.header_size);
                if (!place(slot)) return;
                break;
            }
            case Part::Index:
                if (!parseIndex()) return;
                break;
            case Part::Footer:
                if (!parseFooter()) return;
                break;
            case Part::Padding:
                if (!parsePadding()) return;
                break;
            case Part::End: return;
        }
    }
}

// A piece at a time, so that a task stops soon once the source is gone.
// Once decoded, a slot holds only its output: the rest is given back, so
// that another block can be read ahead.
void XzBlocksSource::decode(Slot& slot) {
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &kMappingAllocator;
    lzma_ret r = lzma_block_decoder(&s, &slot.block);
    s.next_in = slot.in.data();
    s.avail_in = slot.in.size();
    std::size_t outPos = 0;
    while (r == LZMA_OK) {
        if (slots_.stopping(slot)) {
            r = LZMA_PROG_ERROR;  // nobody reads it
            break;
        }
        const std::size_t room = std::min<std::size_t>(kDecodeStep, slot.outSize - outPos);
        s.next_out = slot.out.data() + outPos;
        s.avail_out = room;
        r = lzma_code(&s, LZMA_RUN);
        outPos += room - s.avail_out;
    }
    if (r == LZMA_STREAM_END) r = s.avail_in == 0 && outPos == slot.outSize ? LZMA_OK : LZMA_DATA_ERROR;
    lzma_end(&s);
    slot.result = r;
    // A damaged block gives what it decoded before the damage, as xz writes it.
    slot.given = r == LZMA_OK ? slot.outSize : r == LZMA_DATA_ERROR || r == LZMA_BUF_ERROR ? outPos : 0;
    slot.in.reset();
    slot.memory.shrinkTo(slot.outSize);
    slots_.shrinkTo(slot, slot.outSize);
}

ssize_t XzBlocksSource::readStreamed(const unsigned char** block) {
    lzma_block& b = streamed_->block;
    if (!streaming_) {
        const lzma_ret r = lzma_block_decoder(&stream_, &b);
        if (r != LZMA_OK) return fail(lzmaFailure(r));
        streaming_ = true;
        streamedOut_ = 0;
        streamUse_ = lzma_raw_decoder_memusage(b.filters);
        if (streamUse_ == UINT64_MAX) streamUse_ = kBaseUse;
        if (!streamMemory_.growTo(std::min(streamUse_, kBaseUse))) return fail(ScanFailure::OutOfMemory);
    }
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    std::size_t made = 0;
    ScanFailure broke = ScanFailure::None;
    while (stream_.avail_out == out_.size()) {
        if (!have(1)) {
            broke = pending_ != ScanFailure::None ? pending_ : ScanFailure::DamagedArchive;  // the block is cut short
            break;
        }
        stream_.next_in = at();
        stream_.avail_in = input_.size() - inputAt_;
        const std::size_t before = stream_.avail_in;
        const lzma_ret r = lzma_code(&stream_, LZMA_RUN);
        consume(before - stream_.avail_in);
        stream_.avail_in = 0;
        if (r == LZMA_STREAM_END) {
            made = out_.size() - stream_.avail_out;
            lzma_end(&stream_);
            stream_ = LZMA_STREAM_INIT;
            streaming_ = false;
            if (lzma_index_hash_append(index_, lzma_block_unpadded_size(&b), b.uncompressed_size) != LZMA_OK) {
                setFailure(ScanFailure::DamagedArchive);
            }
            streamed_.reset();
            part_ = Part::BlockOrIndex;
            break;
        }
        if (r != LZMA_OK) {
            broke = lzmaFailure(r);
            break;
        }
    }
    if (streaming_) made = out_.size() - stream_.avail_out;
    if (broke != ScanFailure::None) {
        // What was decoded before the failure is handed over first.
        if (made == 0) return fail(broke);
        after_ = broke;
    }
    streamedOut_ += made;
    // The dictionary is held as it is written, up to its size.
    const std::uint64_t touched = std::min(streamUse_, kBaseUse + streamedOut_);
    if (touched > streamMemory_.bytes() && !streamMemory_.growTo(std::min(streamUse_, touched + kChargeStep)) &&
        !streamMemory_.growTo(touched)) {
        return fail(ScanFailure::OutOfMemory);
    }
    if (!streaming_) streamMemory_.release();
    *block = out_.data();
    return static_cast<ssize_t>(made);
}

ssize_t XzBlocksSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    for (;;) {
        if (handedHead_) {
            slots_.remove();
            handedHead_ = false;
        }
        if (after_ != ScanFailure::None) return fail(after_);
        if ((streaming_ || streamed_) && slots_.empty()) {
            const ssize_t got = readStreamed(block);
            if (got != 0) return got;
            continue;  // that block is done
        }
        readAhead();
        if (!slots_.empty()) {
            // While it waits, what a finished block gave back may let the
            // next be read ahead.
            Slot& head = slots_.head<Slot>({}, [this] { readAhead(); });
            if (head.result != LZMA_OK) {
                // What the block gave before its damage comes first.
                if (head.given == 0) return fail(lzmaFailure(head.result));
                after_ = lzmaFailure(head.result);
            }
            handedHead_ = true;
            if (head.given == 0) continue;  // an empty block: on to the next
            *block = head.out.data();
            return static_cast<ssize_t>(head.given);
        }
        if (streamed_) continue;
        if (pending_ != ScanFailure::None) return fail(pending_);
        if (part_ == Part::End) return 0;
    }
}

}  // namespace vorlane::unpack
