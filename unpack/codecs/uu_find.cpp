// Where a uuencoded or base64 block begins in a member's first bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "unpack/codecs/uu_source.h"

namespace vorlane::unpack {
namespace {

// Where the line from `from` ends: its first '\n' or '\r', or `size`.
std::size_t lineEnd(const unsigned char* head, std::size_t from, std::size_t size) {
    while (from < size && head[from] != '\n' && head[from] != '\r') ++from;
    return from;
}

// Past the end of the line that ends at `end`, a "\r\n" taken as one.
std::size_t nextLine(const unsigned char* head, std::size_t end, std::size_t size) {
    return end + (head[end] == '\r' && end + 1 < size && head[end + 1] == '\n' ? 2 : 1);
}

// The first of the `n` bytes at `p` that is a NUL, '\n' or '\r', or `n`:
// eight bytes at a time, each word's bytes compared with the three at once
// (a byte of a word is zero where (w - 1...1) & ~w sets its high bit, and
// never where no byte is).
std::size_t lineStop(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    const auto anyZero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (anyZero(w) || anyZero(w ^ (kOnes * '\n')) || anyZero(w ^ (kOnes * '\r'))) break;
    }
    for (; i < n; ++i) {
        if (p[i] == 0 || p[i] == '\n' || p[i] == '\r') return i;
    }
    return n;
}

// A begin line at [at, end) followed by a data line that fits.
bool blockAt(const unsigned char* head, std::size_t at, std::size_t end, std::size_t size, UuBegin* out) {
    UuBegin begin;
    if (!parseUuBegin(head + at, end - at, begin)) return false;
    const std::size_t data = nextLine(head, end, size);
    const std::size_t dataEnd = lineEnd(head, data, size);
    if (dataEnd >= size || dataEnd - data > kUuLongestLine || !uuFirstLineFits(head + data, dataEnd - data, begin.base64)) {
        return false;
    }
    if (out != nullptr) *out = std::move(begin);
    return true;
}

}  // namespace

bool findUuBlock(const unsigned char* head, std::size_t size, UuBegin* out) {
    for (std::size_t at = 0; at < size;) {
        const std::size_t end = at + lineStop(head + at, std::min(size - at, kUuLongestLine + 1));
        // Past a NUL (which no begin line holds), the end of the bytes or
        // a line too long, no block is looked for.
        if (end >= size || end - at > kUuLongestLine || head[end] == 0) return false;
        if (head[at] == 'b' && blockAt(head, at, end, size, out)) return true;
        at = nextLine(head, end, size);
    }
    return false;
}

bool findUuBlockSimple(const unsigned char* head, std::size_t size, UuBegin* out) {
    for (std::size_t at = 0; at < size;) {
        const std::size_t end = lineEnd(head, at, size);
        if (end >= size || end - at > kUuLongestLine) return false;
        if (blockAt(head, at, end, size, out)) return true;
        for (std::size_t i = at; i < end; ++i) {
            if (head[i] == 0) return false;
        }
        at = nextLine(head, end, size);
    }
    return false;
}

}  // namespace vorlane::unpack
