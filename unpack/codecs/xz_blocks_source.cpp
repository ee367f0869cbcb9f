#include "unpack/codecs/xz_blocks_source.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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
    : framing_(upstream, pending_),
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
        if (!framing_.take(packed, slot->in)) {
            // Cut short: what came before is handed on, then the failure.
            if (pending_ == ScanFailure::None) pending_ = ScanFailure::DamagedArchive;
            slot.reset();
            return Queued::Yes;
        }
        slot->outSize = static_cast<std::size_t>(b.uncompressed_size);
        if (!slot->out.allocate(slot->outSize)) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        if (pending_ == ScanFailure::None) pending_ = ScanFailure::OutOfMemory;
        slot.reset();
        return Queued::Yes;
    }
    if (!framing_.counted(b)) {
        slot.reset();
        return Queued::Yes;
    }
    slots_.push(slot, bytes, exec::Pipeline::Start::Ahead);
    slots_.gave(*slot, slot->outSize);
    slot.reset();
    return Queued::Yes;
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
    while (pending_ == ScanFailure::None && !streamed_ && slots_.room(0)) {
        std::shared_ptr<Slot> slot = std::move(waiting_);
        if (slot == nullptr) {
            // Its header read, a block waits for room in the window; else
            // the next one's is read.
            slot = std::make_shared<Slot>();
            slot->block.filters = slot->filters.list;
            if (!framing_.nextBlock(slot->block)) return;
        }
        if (!place(slot)) return;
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
        if (!framing_.have(1)) {
            broke = pending_ != ScanFailure::None ? pending_ : ScanFailure::DamagedArchive;  // the block is cut short
            break;
        }
        stream_.next_in = framing_.at();
        stream_.avail_in = framing_.available();
        const std::size_t before = stream_.avail_in;
        const lzma_ret r = lzma_code(&stream_, LZMA_RUN);
        framing_.consume(before - stream_.avail_in);
        stream_.avail_in = 0;
        if (r == LZMA_STREAM_END) {
            made = out_.size() - stream_.avail_out;
            lzma_end(&stream_);
            stream_ = LZMA_STREAM_INIT;
            streaming_ = false;
            (void)framing_.counted(b);  // a failure is reported once these bytes are out
            streamed_.reset();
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
        if (framing_.ended()) return 0;
    }
}

}  // namespace vorlane::unpack
