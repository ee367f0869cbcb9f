// The bytes an archive reader takes in, block by block: a file on disk, the
// data of a member of an outer archive, a decoder's output. Wrappers scan
// and count what passes through them, or let the first bytes be looked at
// before the reader sees them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "scan/flash_stream.h"
#include "scan/scan_file.h"

namespace vorlane::unpack {

// A buffer whose bytes are always written before they are read, so it is
// not filled with zeros first. It is 64-byte aligned: the kernel copies
// reads into a buffer that is not far more slowly on some processors.
class Block {
public:
    explicit Block(std::size_t size);
    unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char, Free> data_;
    std::size_t size_;
};

class Source {
public:
    virtual ~Source() = default;
    // The next block: its size, 0 at the end, or -1 when the bytes cannot be
    // had, with the reason in failure(). The block stays valid until the
    // next call.
    virtual ssize_t read(const unsigned char** block) = 0;
    // For sources that can seek: the new position, as lseek gives it, or -1.
    virtual bool seekable() const { return false; }
    virtual std::int64_t seek(std::int64_t offset, int whence);
    // The descriptor of a whole file behind this source, or -1.
    virtual int descriptor() const { return -1; }
    // A file behind this source, and where in it the source now stands:
    // what another process needs to read the same bytes.
    virtual bool fileView(int& fd, std::uint64_t& at) const {
        (void)fd;
        (void)at;
        return false;
    }
    // All the bytes lie as they are in a file, from `begin` on, `length`
    // of them: a reader that seeks may read them there, as often as it
    // needs, instead of from a spool.
    virtual bool fileSpan(int& fd, std::uint64_t& begin, std::uint64_t& length) const {
        (void)fd;
        (void)begin;
        (void)length;
        return false;
    }
    // Once read to the end: the bytes were handed over, but a checksum or a
    // length said they are not what was packed.
    virtual bool damaged() const { return false; }
    // The block handed over last was the last: the next read gives 0, and
    // reads nothing more upstream. False when that is not known.
    virtual bool drained() const { return false; }
    // The block handed over last is a hole of a sparse member: zeros the
    // member does not store.
    virtual bool hole() const { return false; }

    ScanFailure failure() const { return failure_; }

    // Reads from a file stop, as failures, once `cancel` is set: every
    // decoder's loop reads, so none outlasts an abandoned scan by long.
    void stopWhen(const std::atomic<bool>* cancel) { cancel_ = cancel; }

protected:
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }
    const std::atomic<bool>* cancel_ = nullptr;
    ssize_t fail(ScanFailure why) {
        failure_ = why;
        return -1;
    }
    ScanFailure failure_ = ScanFailure::None;
};

// A regular file, or a spool, read with pread from a position of its own;
// from `base` on, when an archive starts part-way into the file.
class FileSource : public Source {
public:
    // `counted`, when given, counts the bytes read.
    explicit FileSource(int fd, std::size_t blockSize = 64 << 10, std::atomic<std::uint64_t>* counted = nullptr,
                        std::uint64_t base = 0);
    ssize_t read(const unsigned char** block) override;
    bool seekable() const override { return true; }
    std::int64_t seek(std::int64_t offset, int whence) override;
    int descriptor() const override { return base_ == 0 ? fd_ : -1; }
    bool fileView(int& fd, std::uint64_t& at) const override {
        fd = fd_;
        at = base_ + static_cast<std::uint64_t>(position_);
        return true;
    }

private:
    int fd_;
    std::uint64_t base_;
    std::int64_t position_ = 0;
    Block buffer_;
    std::atomic<std::uint64_t>* counted_;
};

// Bytes [begin, begin + length) of a file.
class RangeSource : public Source {
public:
    RangeSource(int fd, std::uint64_t begin, std::uint64_t length, std::atomic<std::uint64_t>* counted = nullptr,
                std::size_t blockSize = 64 << 10);
    ssize_t read(const unsigned char** block) override;

private:
    int fd_;
    std::uint64_t position_, end_;
    Block buffer_;
    std::atomic<std::uint64_t>* counted_;
};

// Bytes already in memory, handed over as one block. They must stay
// valid while the source is read.
class MemorySource : public Source {
public:
    MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    ssize_t read(const unsigned char** block) override;
    bool drained() const override { return served_ || size_ == 0; }

private:
    const unsigned char* data_;
    std::size_t size_;
    bool served_ = false;
};

// A few bytes of its own, then everything `upstream` holds.
class PrefixedSource : public Source {
public:
    PrefixedSource(std::vector<unsigned char> prefix, Source& upstream)
        : prefix_(std::move(prefix)), upstream_(upstream) {}
    ssize_t read(const unsigned char** block) override;

private:
    std::vector<unsigned char> prefix_;
    Source& upstream_;
    bool served_ = false;
};

// Checks the CRC-32 and the length of what passes against those expected.
class Checked : public Source {
public:
    Checked(Source& upstream, std::uint32_t crc, std::uint64_t size) : upstream_(upstream), expectedCrc_(crc), expectedSize_(size) {}
    ssize_t read(const unsigned char** block) override;
    bool damaged() const override { return damaged_ || upstream_.damaged(); }
    bool drained() const override { return upstream_.drained(); }

private:
    Source& upstream_;
    std::uint32_t expectedCrc_, crc_ = 0;
    std::uint64_t expectedSize_, size_ = 0;
    bool damaged_ = false;
};

// Where a file's unpacked bytes are counted, against a limit shared by
// every thread working on the file.
struct UnpackCount {
    std::atomic<std::uint64_t>& unpacked;
    std::uint64_t limit;
    // What the limit still lets be taken.
    std::uint64_t left() const {
        const std::uint64_t used = unpacked.load(std::memory_order_relaxed);
        return used < limit ? limit - used : 0;
    }
};

// Every byte that passes is looked at for the pattern and, unless the
// bytes were counted already, counted against the unpack limit; holes are
// looked at as the zeros they are, and always counted: no archive stores
// them, so nothing counted them before. Of a block that goes past the
// limit, the bytes up to it are looked at.
class Scanned : public Source {
public:
    // `countBytes` is false for bytes counted elsewhere (an archive's own,
    // read from a file or a decoder that counted them). With `stopAtFound`,
    // passing stops at the first occurrence; otherwise the first is kept
    // and every byte still passes, for a reader of what the bytes hold.
    // `abandoned(context)` tells when nothing more is wanted of the stream.
    Scanned(Source& upstream, const UnpackCount& count, bool countBytes, bool stopAtFound,
            bool (*abandoned)(const void*), const void* context)
        : upstream_(upstream), count_(count), countBytes_(countBytes), stopAtFound_(stopAtFound),
          abandoned_(abandoned), context_(context) {}
    ssize_t read(const unsigned char** block) override;
    bool damaged() const override { return upstream_.damaged(); }
    bool drained() const override { return upstream_.drained(); }
    bool fileSpan(int& fd, std::uint64_t& begin, std::uint64_t& length) const override {
        return upstream_.fileSpan(fd, begin, length);
    }
    const FlashStream& stream() const { return stream_; }

private:
    Source& upstream_;
    const UnpackCount& count_;
    bool countBytes_;
    bool stopAtFound_;
    bool (*abandoned_)(const void*);
    const void* context_;
    FlashStream stream_;
};

// Reads everything left in `source`; false when it failed.
bool drain(Source& source);

}  // namespace vorlane::unpack
