#include "unpack/codecs/lzma2_blocks_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "scan/file_read.h"
#include "unpack/codecs/lzma_shared.h"
#include "unpack/archives/sevenz_folder.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::size_t kInPiece = 1 << 20;  // packed bytes a run's decoder reads at a time
// A spooled run's bytes go to the spool in windows of this, and are read
// back in pieces of kReadBack.
constexpr std::size_t kWindow = 4 << 20;
constexpr std::size_t kReadBack = 1 << 20;
// What was handed on is given back in pieces of this.
constexpr std::size_t kGiveBack = 4 << 20;
// The runs in flight hold at most this much together, and at most half
// the budget.
constexpr std::uint64_t kMostInFlight = 512 * MiB;

}  // namespace

bool findLzma2Blocks(int fd, std::uint64_t begin, std::uint64_t size, std::uint64_t unpacked,
                     std::vector<Lzma2Block>& blocks) {
    // Headers are read a window at a time: a chunk is at most 64 KiB packed.
    constexpr std::size_t kWindow = 256 << 10;
    std::vector<unsigned char> window(kWindow);
    std::uint64_t windowAt = 0, windowEnd = 0;
    const std::uint64_t end = begin + size;
    const auto header = [&](std::uint64_t pos, std::size_t n) -> const unsigned char* {
        if (pos < windowAt || pos + n > windowEnd) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, end - pos));
            if (want < n || readFully(fd, window.data(), want, pos) != static_cast<ssize_t>(want)) return nullptr;
            windowAt = pos;
            windowEnd = pos + want;
        }
        return window.data() + (pos - windowAt);
    };
    blocks.clear();
    std::uint64_t at = begin, total = 0;
    for (;;) {
        if (at >= end) return false;  // no end marker
        const unsigned char* h = header(at, 1);
        if (h == nullptr) return false;
        const unsigned control = h[0];
        if (control == 0x00) {
            if (!blocks.empty()) blocks.back().end = at;
            return at + 1 == end && total == unpacked && !blocks.empty();
        }
        std::uint64_t chunkOut, chunkIn;
        bool reset;
        if (control == 0x01 || control == 0x02) {
            if ((h = header(at, 3)) == nullptr) return false;
            chunkOut = (static_cast<std::uint64_t>(h[1]) << 8 | h[2]) + 1;
            chunkIn = chunkOut + 3;
            reset = control == 0x01;
        } else if (control >= 0x80) {
            const std::size_t headerSize = control >= 0xC0 ? 6 : 5;
            if ((h = header(at, headerSize)) == nullptr) return false;
            chunkOut = (static_cast<std::uint64_t>(control & 0x1F) << 16 | static_cast<std::uint64_t>(h[1]) << 8 | h[2]) + 1;
            chunkIn = (static_cast<std::uint64_t>(h[3]) << 8 | h[4]) + 1 + headerSize;
            reset = control >= 0xE0;
        } else {
            return false;
        }
        // The first chunk resets the dictionary, as a stream's first must.
        if (blocks.empty() && !reset) return false;
        if (reset) {
            if (!blocks.empty()) blocks.back().end = at;
            blocks.push_back({at, 0, 0});
        }
        blocks.back().unpacked += chunkOut;
        total += chunkOut;
        at += chunkIn;
    }
}

Lzma2BlocksSource::Lzma2BlocksSource(int fd, std::vector<Lzma2Block> blocks, std::uint64_t dictionary,
                                     MemoryChain& chain, exec::Pool& pool, unsigned width,
                                     std::atomic<std::uint64_t>* counted, const std::atomic<bool>* cancel,
                                     const UnpackCount* count)
    : fd_(fd),
      blocks_(std::move(blocks)),
      dictionary_(dictionary),
      chain_(chain),
      share_(std::min(chain.budget().total() / 2, kMostInFlight)),
      counted_(counted),
      stop_(cancel),
      count_(count),
      readBack_(kReadBack),
      jobs_(pool, {std::max(width, 1u), std::max(width, 1u), share_, false},
            [this](exec::Pipeline::Piece& job, bool) { decode(static_cast<Job&>(job)); }) {}

Lzma2BlocksSource::~Lzma2BlocksSource() { jobs_.stop(); }

std::uint64_t Lzma2BlocksSource::allowedEnd() const {
    if (count_ == nullptr) return UINT64_MAX;
    const std::uint64_t left = count_->left();
    const std::uint64_t at = handedAll_.load(std::memory_order_relaxed);
    return left > UINT64_MAX - at ? UINT64_MAX : at + left;
}

std::uint64_t Lzma2BlocksSource::baseBytes(const Lzma2Block& b) const {
    return dictionaryFor(dictionary_, b.unpacked) + MiB + kInPiece;
}

bool Lzma2BlocksSource::openSpool() {
    if (!spoolTried_) {
        spoolTried_ = true;
        // Only a file: a spool in memory would hold what the budget refused.
        auto spool = std::make_unique<Spool>(chain_);
        ScanFailure ignored = ScanFailure::None;
        if (spool->open(ignored) && !spool->inMemory()) spool_ = std::move(spool);
    }
    return spool_ != nullptr;
}

void Lzma2BlocksSource::start() {
    while (next_ < blocks_.size() && jobs_.room(0) && pending_ == ScanFailure::None) {
        if (nextOut_ >= allowedEnd()) {
            // Not one byte of this run is allowed: the reader that comes to
            // it is past the limit.
            if (jobs_.empty()) pending_ = ScanFailure::UnpackLimitReached;
            return;
        }
        auto job = std::make_shared<Job>();
        job->at = blocks_[next_];
        job->spoolAt = nextOut_;
        job->memory.bind(chain_);
        const bool head = jobs_.empty();
        const std::uint64_t whole = baseBytes(job->at) + job->at.unpacked;
        const std::uint64_t windowed = baseBytes(job->at) + kWindow;
        // The head may wait for its memory; the others take what is free.
        const auto take = [&](std::uint64_t bytes) {
            if (!head && !jobs_.room(bytes)) return false;
            return head ? job->memory.growTo(bytes) : job->memory.tryGrowTo(bytes);
        };
        // All its bytes in memory while that holds no more than half the
        // share, or when there is no spool; else a window of them on the
        // way to the spool.
        const bool spoolable = job->at.unpacked > kWindow && openSpool();
        const bool inMemory = (!spoolable || jobs_.held() + whole <= share_ / 2) && take(whole);
        if (!inMemory) {
            if (!spoolable || !take(windowed)) {
                if (head) pending_ = ScanFailure::OutOfMemory;
                return;
            }
            job->spooled = true;
        }
        const std::size_t outSize = job->spooled ? kWindow : static_cast<std::size_t>(job->at.unpacked);
        if (!job->out.allocate(outSize)) {
            pending_ = ScanFailure::OutOfMemory;
            return;
        }
        jobs_.push(job, job->memory.bytes(), exec::Pipeline::Start::Ahead);
        ++next_;
        nextOut_ += job->at.unpacked;
    }
}

void Lzma2BlocksSource::decode(Job& job) {
    lzma_options_lzma options{};
    options.dict_size = dictionaryFor(dictionary_, job.at.unpacked);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &kMappingAllocator;
    ScanFailure why = ScanFailure::None;
    std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[kInPiece]);
    if (in == nullptr || lzma_raw_decoder(&s, filters) != LZMA_OK) why = ScanFailure::OutOfMemory;
    const auto unpacked = static_cast<std::size_t>(job.at.unpacked);
    std::uint64_t readAt = job.at.begin;
    std::size_t made = 0;     // decoded
    std::size_t inWindow = 0;  // of a spooled run's, not yet written
    bool closed = false, ended = false;
    // What has been decoded goes to the reader: a spooled run's through the
    // spool.
    const auto publish = [&] {
        if (job.spooled && inWindow > 0) {
            const std::uint64_t at = job.spoolAt + (made - inWindow);
            if (!spool_->writeAt(job.out.data(), inWindow, at, why)) return;
            inWindow = 0;
        }
        jobs_.update([&] { job.made = made; });
    };
    while (why == ScanFailure::None && !ended) {
        if (s.avail_in == 0 && readAt < job.at.end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kInPiece, job.at.end - readAt));
            const ssize_t got = readFully(fd_, in.get(), want, readAt);
            if (got != static_cast<ssize_t>(want)) {
                why = got < 0 ? readFailure(errno) : ScanFailure::DamagedArchive;
                break;
            }
            if (counted_ != nullptr) counted_->fetch_add(want, std::memory_order_relaxed);
            readAt += want;
            s.next_in = in.get();
            s.avail_in = want;
        } else if (s.avail_in == 0 && !closed) {
            // The run's chunks, then the end of an LZMA2 stream.
            static const unsigned char kEnd = 0x00;
            s.next_in = &kEnd;
            s.avail_in = 1;
            closed = true;
        } else if (s.avail_in == 0) {
            why = ScanFailure::DamagedArchive;  // the chunks hold more than their headers say
            break;
        }
        if ((stop_ != nullptr && stop_->load(std::memory_order_relaxed)) || jobs_.stopping(job)) {
            why = ScanFailure::ReadError;
            break;
        }
        // The bytes of this run the unpack limit allows: past them, the
        // reader that comes there is past the limit.
        const std::uint64_t end = allowedEnd();
        const std::size_t allowed =
            end <= job.spoolAt ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(unpacked, end - job.spoolAt));
        if (made >= allowed && allowed < unpacked) {
            publish();
            if (why == ScanFailure::None) why = ScanFailure::UnpackLimitReached;
            break;
        }
        // A piece at a time, so that a stop is seen soon.
        std::size_t room = std::min(allowed - made, kWindow);
        if (job.spooled) room = std::min(room, kWindow - inWindow);
        s.next_out = job.out.data() + (job.spooled ? inWindow : made);
        s.avail_out = room;
        const lzma_ret r = lzma_code(&s, LZMA_RUN);
        const std::size_t now = made + (room - s.avail_out);
        if (r == LZMA_STREAM_END) {
            ended = true;
            if (now != unpacked) why = ScanFailure::DamagedArchive;
        } else if (r != LZMA_OK) {
            why = lzmaFailure(r);
        }
        if (now == made) continue;
        inWindow += now - made;
        made = now;
        // A full window goes to the spool; its bytes are then out.
        if (job.spooled && inWindow < kWindow && made < unpacked) continue;
        publish();
    }
    lzma_end(&s);
    jobs_.update([&] { job.failure = why; });
}

ssize_t Lzma2BlocksSource::readSpooled(Job& job, std::size_t from, std::size_t to, const unsigned char** block) {
    const std::size_t n = std::min(to - from, readBack_.size());
    const ssize_t got = readFully(spool_->descriptor(), readBack_.data(), n, job.spoolAt + from);
    if (got != static_cast<ssize_t>(n)) return fail(got < 0 ? readFailure(errno) : ScanFailure::ReadError);
    return hand(readBack_.data(), n, block);
}

ssize_t Lzma2BlocksSource::hand(const unsigned char* from, std::size_t n, const unsigned char** block) {
    *block = from;
    handed_ += n;
    handedAll_.fetch_add(n, std::memory_order_relaxed);
    return static_cast<ssize_t>(n);
}

ssize_t Lzma2BlocksSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    for (;;) {
        if (!jobs_.empty()) {
            // What was handed on before is given back.
            Job& head = *jobs_.at<Job>(0);
            const std::size_t upTo = handed_ / kGiveBack * kGiveBack;
            if (upTo > head.freed) {
                if (head.spooled) {
                    ::fallocate(spool_->descriptor(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(head.spoolAt + head.freed), static_cast<off_t>(upTo - head.freed));
                } else {
                    ::madvise(head.out.data() + head.freed, upTo - head.freed, MADV_DONTNEED);
                    head.memory.shrinkTo(head.memory.bytes() - (upTo - head.freed));
                    jobs_.shrinkTo(head, head.memory.bytes());
                }
                head.freed = upTo;
            }
        }
        start();
        if (jobs_.empty()) {
            if (pending_ != ScanFailure::None) return fail(pending_);
            return 0;
        }
        // The head's bytes as they come; it is decoded here when nobody
        // has taken it.
        Job& head = jobs_.head<Job>([this](exec::Pipeline::Piece& job) { return static_cast<Job&>(job).made > handed_; });
        std::size_t made = 0;
        bool done = false;
        ScanFailure why = ScanFailure::None;
        jobs_.look(head, [&](bool ended) {
            made = head.made;
            why = head.failure;
            done = ended;
        });
        if (made > handed_) {
            if (head.spooled) return readSpooled(head, handed_, made, block);
            return hand(head.out.data() + handed_, made - handed_, block);
        }
        if (done) {
            if (why != ScanFailure::None) return fail(why);
            if (head.spooled) {
                ::fallocate(spool_->descriptor(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(head.spoolAt + head.freed), static_cast<off_t>(made - head.freed));
            }
            jobs_.remove();
            handed_ = 0;
        }
    }
}

}  // namespace vorlane::unpack
