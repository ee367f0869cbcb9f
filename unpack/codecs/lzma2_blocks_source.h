// The decoded bytes of an LZMA2 stream in a file that resets its
// dictionary now and then, as 7-Zip writes it on several threads: each run
// of chunks from one reset to the next is decoded on the pool's threads,
// and the runs are handed on in order.
//
// A run's bytes are held until the reader comes to them: in memory when
// the budget has room for all of them, else in an unnamed spool file, a
// few MiB at a time, so that as many runs go on together as there are
// threads while memory stays bounded. The run being read is handed on as
// it is decoded, and what was read is given back. No run is decoded past
// what the unpack limit still allows from where the reader stands, and
// every run stops soon after the source is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "exec/pipeline.h"
#include "exec/pool.h"
#include "unpack/core/budget.h"
#include "unpack/core/mapped.h"
#include "unpack/core/source.h"
#include "unpack/core/spool.h"

namespace vorlane::unpack {

// A run of LZMA2 chunks that starts with a reset of the dictionary.
struct Lzma2Block {
    std::uint64_t begin = 0, end = 0;  // in the file, the stream's end marker left out
    std::uint64_t unpacked = 0;
};

// The runs of the LZMA2 stream at [begin, begin + size) of `fd`, from its
// chunks' headers: false when the chunks are not as a whole stream of
// `unpacked` bytes has them, for the one-stream decoder to say why.
bool findLzma2Blocks(int fd, std::uint64_t begin, std::uint64_t size, std::uint64_t unpacked,
                     std::vector<Lzma2Block>& blocks);

class Lzma2BlocksSource : public Source {
public:
    // Up to `width` runs in flight on `pool`. What the reader is handed is
    // counted in `count`, when given, by the reader.
    Lzma2BlocksSource(int fd, std::vector<Lzma2Block> blocks, std::uint64_t dictionary, MemoryChain& chain,
                      exec::Pool& pool, unsigned width, std::atomic<std::uint64_t>* counted,
                      const std::atomic<bool>* cancel, const UnpackCount* count = nullptr);
    ~Lzma2BlocksSource() override;
    Lzma2BlocksSource(const Lzma2BlocksSource&) = delete;
    Lzma2BlocksSource& operator=(const Lzma2BlocksSource&) = delete;
    ssize_t read(const unsigned char** block) override;

private:
    struct Job : exec::Pipeline::Piece {
        Lzma2Block at;
        std::uint64_t spoolAt = 0;  // where its bytes go in the spool, when spooled
        bool spooled = false;
        Mapped out;  // all its bytes, or a window of them on the way to the spool
        Reservation memory;
        std::size_t freed = 0;  // of out, handed on and given back
        // Under the pipeline's lock:
        std::size_t made = 0;  // decoded, and in the spool when spooled
        ScanFailure failure = ScanFailure::None;
    };

    // Starts runs while the window, the budget and the spool have room.
    void start();
    bool openSpool();
    void decode(Job& job);
    // Bytes [from, to) of a spooled head, read back.
    ssize_t readSpooled(Job& job, std::size_t from, std::size_t to, const unsigned char** block);
    std::uint64_t baseBytes(const Lzma2Block& b) const;
    // Where in the stream the unpack limit stops the runs: the reader's
    // place and what the limit still allows beyond it.
    std::uint64_t allowedEnd() const;
    ssize_t hand(const unsigned char* from, std::size_t n, const unsigned char** block);

    const int fd_;
    const std::vector<Lzma2Block> blocks_;
    const std::uint64_t dictionary_;
    MemoryChain& chain_;
    const std::uint64_t share_;
    std::atomic<std::uint64_t>* counted_;
    const std::atomic<bool>* stop_;
    const UnpackCount* count_;
    std::atomic<std::uint64_t> handedAll_{0};  // of the stream, to the reader

    std::size_t next_ = 0;  // the next run to start
    std::uint64_t nextOut_ = 0;  // where its bytes start in the stream
    std::size_t handed_ = 0;    // of the head's bytes
    ScanFailure pending_ = ScanFailure::None;
    std::unique_ptr<Spool> spool_;
    bool spoolTried_ = false;
    Block readBack_;

    // The runs in flight, each holding its reservation of the share. Last:
    // stopped before the rest goes.
    exec::Pipeline jobs_;
};

}  // namespace vorlane::unpack
