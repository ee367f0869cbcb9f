/*
 * Copies upstream's bytes into chunks of up to 1 MiB and finds the magics in them as they arrive.
 * Positions are absolute bits from the start of the input, so they stay valid when old chunks are
 * dropped. Nothing here locks: one thread makes the calls on an Input, while tasks read finished
 * chunks through shared pointers of their own.
 */
#include "unpack/codecs/bzip2_input.h"

#include <algorithm>

namespace vorlane::unpack::bzip2 {
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr unsigned kCrcBits = 32;

}  // namespace

// The bits may straddle two chunks, so their bytes are gathered first: 48 bits at bit 13 need
// bytes 1 to 7. `count` must be at least 1.
bool bitsIn(const Chunks& chunks, std::uint64_t at, unsigned count, std::uint64_t& value) {
    unsigned char bytes[9];
    const std::uint64_t first = at / 8, last = (at + count - 1) / 8;
    std::size_t n = 0;
    for (const auto& c : chunks) {
        for (std::uint64_t b = std::max(first, c->begin); b <= last && b < c->end(); ++b) {
            bytes[b - first] = c->bytes[static_cast<std::size_t>(b - c->begin)];
            ++n;
        }
    }
    // A byte in no chunk leaves the count short.
    if (n != last - first + 1) return false;
    value = bitsAt(bytes, at % 8, count);
    return true;
}

std::vector<unsigned char> wrap(const Chunks& chunks, std::uint64_t begin, std::uint64_t end, unsigned level,
                                bool closed, std::uint32_t crc) {
    BitWriter w;
    w.bytes().reserve(static_cast<std::size_t>((end - begin) / 8 + 32));
    w.put(0x425A68, 24);  // "BZh"
    w.put('0' + level, 8);
    for (const auto& c : chunks) {
        // Clips the piece to this chunk; the offset handed on is relative to the chunk's first
        // bit.
        const std::uint64_t from = std::max(begin, 8 * c->begin), to = std::min(end, 8 * c->end());
        if (from < to) w.append(c->bytes.data(), from - 8 * c->begin, to - from);
    }
    if (closed) {
        w.put(kEndMagic, kMagicBits);
        w.put(crc, kCrcBits);
        w.padToByte();
    }
    return std::move(w.bytes());
}

bool Input::more() {
    if (ended_) return false;
    auto chunk = std::make_shared<Chunk>();
    chunk->begin = bytes_;
    chunk->bytes.reserve(kChunk);
    while (chunk->bytes.size() < kChunk) {
        if (leftSize_ == 0) {
            const ssize_t got = upstream_.read(&left_);
            if (got <= 0) {
                // Bytes read before a failure still make a last, shorter chunk; the next call
                // returns false.
                if (got < 0 && failure_ == ScanFailure::None) failure_ = upstream_.failure();
                ended_ = true;
                break;
            }
            leftSize_ = static_cast<std::size_t>(got);
        }
        const std::size_t take = std::min(leftSize_, kChunk - chunk->bytes.size());
        chunk->bytes.insert(chunk->bytes.end(), left_, left_ + take);
        left_ += take;
        leftSize_ -= take;
    }
    if (chunk->bytes.empty()) return false;
    found_.clear();
    finder_.feed(chunk->bytes.data(), chunk->bytes.size(), found_);
    marks_.insert(marks_.end(), found_.begin(), found_.end());
    bytes_ += chunk->bytes.size();
    chunks_.push_back(std::move(chunk));
    return true;
}

bool Input::have(std::uint64_t end) {
    while (bits() < end && more()) {
    }
    return bits() >= end;
}

Chunks Input::chunksFor(std::uint64_t begin, std::uint64_t end) const {
    Chunks out;
    for (const auto& c : chunks_) {
        if (8 * c->end() > begin && 8 * c->begin < end) out.push_back(c);
    }
    return out;
}

bool Input::bitsAt(std::uint64_t at, unsigned count, std::uint64_t& value) {
    return have(at + count) && bitsIn(chunksFor(at, at + count), at, count, value);
}

// A task still holding a dropped chunk keeps it alive.
void Input::dropBefore(std::uint64_t at) {
    while (!chunks_.empty() && 8 * chunks_.front()->end() <= at) chunks_.pop_front();
}

}  // namespace vorlane::unpack::bzip2
