#include "unpack/core/embedded.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "scan/flash_stream.h"
#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"

namespace vorlane::unpack {
namespace {

// A signature: up to 8 bytes, each compared under its mask. The search
// looks for two of its bytes, at `pairAt`, and compares the rest where
// they stand; signatures that share those two bytes share a bucket.
struct Signature {
    Kind kind;
    std::uint8_t length;
    std::uint8_t pairAt;
    std::uint8_t bucket;
    unsigned char bytes[8];
    unsigned char mask[8];
};

constexpr unsigned char F = 0xFF;
constexpr Signature kSignatures[] = {
    // A zip's local header and its end record.
    {Kind::Zip, 4, 0, 0, {'P', 'K', 3, 4}, {F, F, F, F}},
    {Kind::ZipAtEnd, 4, 0, 0, {'P', 'K', 5, 6}, {F, F, F, F}},
    // 7z, of major version 0, and xz with its first flag byte, which is 0,
    // and a check type below 16.
    {Kind::SevenZip, 7, 0, 1, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0}, {F, F, F, F, F, F, F}},
    {Kind::Xz, 8, 1, 1, {0xFD, '7', 'z', 'X', 'Z', 0, 0, 0}, {F, F, F, F, F, F, F, 0xF0}},
    // RAR 4 and RAR 5.
    {Kind::Rar, 7, 4, 2, {'R', 'a', 'r', '!', 0x1A, 0x07, 0}, {F, F, F, F, F, F, F}},
    {Kind::Rar, 8, 4, 2, {'R', 'a', 'r', '!', 0x1A, 0x07, 1, 0}, {F, F, F, F, F, F, F, F}},
    {Kind::Cab, 8, 2, 3, {'M', 'S', 'C', 'F', 0, 0, 0, 0}, {F, F, F, F, F, F, F, F}},
    // bzip2: its header, a level, and the start of the first block's magic.
    {Kind::Bzip2, 8, 6, 4, {'B', 'Z', 'h', '0', '1', 'A', 'Y', '&'}, {F, F, F, 0xF0, F, F, F, F}},
    // zstd: the magic and a frame header whose reserved bit is clear.
    {Kind::Zstd, 5, 0, 5, {0x28, 0xB5, 0x2F, 0xFD, 0}, {F, F, F, F, 0x08}},
    // gzip: deflate, and no reserved flag set.
    {Kind::Gzip, 4, 0, 6, {0x1F, 0x8B, 8, 0}, {F, F, F, 0xE0}},
    // LHA: a header's size and checksum, then its method.
    {Kind::Lha, 7, 2, 7, {0, 0, '-', 'l', 'h', 0, '-'}, {0, 0, F, F, F, 0, F}},
    {Kind::Lha, 7, 2, 7, {0, 0, '-', 'l', 'z', 0, '-'}, {0, 0, F, F, F, 0, F}},
};
constexpr std::size_t kSignatureCount = sizeof kSignatures / sizeof kSignatures[0];
constexpr std::size_t kLongest = 8;
constexpr std::size_t kFurthestPair = 6;

bool matches(const Signature& s, const unsigned char* p) {
    for (std::size_t k = 0; k < s.length; ++k) {
        if ((p[k] & s.mask[k]) != s.bytes[k]) return false;
    }
    return true;
}

// What the searches look up: each bucket's bit for the first and the
// second of its two bytes, by byte and by half-byte, and for each first
// byte the signatures that may start with it.
struct Tables {
    std::array<std::uint8_t, 256> first{}, second{};
    // Each half-byte table once for every 16 bytes of the widest vector.
    alignas(64) std::uint8_t lowFirst[64] = {}, highFirst[64] = {}, lowSecond[64] = {}, highSecond[64] = {};
    std::array<std::uint16_t, 256> startsWith{};
    std::uint16_t anyStart = 0;  // those whose first byte may be any
    std::uint16_t inBucket[8] = {};
};

Tables makeTables() {
    Tables t;
    for (std::size_t i = 0; i < kSignatureCount; ++i) {
        const Signature& s = kSignatures[i];
        const unsigned char a = s.bytes[s.pairAt], b = s.bytes[s.pairAt + 1];
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << s.bucket);
        t.first[a] |= bit;
        t.second[b] |= bit;
        for (int half = 0; half < 4; ++half) {
            t.lowFirst[half * 16 + (a & 15)] |= bit;
            t.highFirst[half * 16 + (a >> 4)] |= bit;
            t.lowSecond[half * 16 + (b & 15)] |= bit;
            t.highSecond[half * 16 + (b >> 4)] |= bit;
        }
        t.inBucket[s.bucket] |= static_cast<std::uint16_t>(1u << i);
        if (s.mask[0] == F) {
            t.startsWith[s.bytes[0]] |= static_cast<std::uint16_t>(1u << i);
        } else {
            t.anyStart |= static_cast<std::uint16_t>(1u << i);
        }
    }
    return t;
}

const Tables& tables() {
    static const Tables t = makeTables();
    return t;
}

// The signatures of the buckets in `buckets` whose two bytes stand at
// `pair`, kept when they start in [from, to) and fit in the buffer.
void verify(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to, std::size_t pair,
            unsigned buckets, std::vector<EmbeddedFind>& out) {
    const Tables& t = tables();
    while (buckets != 0) {
        unsigned signatures = t.inBucket[__builtin_ctz(buckets)];
        buckets &= buckets - 1;
        while (signatures != 0) {
            const Signature& s = kSignatures[__builtin_ctz(signatures)];
            signatures &= signatures - 1;
            if (pair < s.pairAt) continue;
            const std::size_t start = pair - s.pairAt;
            if (start < from || start >= to || start + s.length > size) continue;
            if (matches(s, data + start)) out.push_back({start, s.kind});
        }
    }
}

SearchWidth widest() {
    if (__builtin_cpu_supports("avx512bw")) return SearchWidth::Avx512;
    return __builtin_cpu_supports("avx2") ? SearchWidth::Avx2 : SearchWidth::Narrow;
}

// The same with 64 places a step, each test of a step's pairs a mask.
__attribute__((target("avx512f,avx512bw"))) std::size_t pairsAvx512(const unsigned char* data, std::size_t size,
                                                                     std::size_t from, std::size_t pairEnd, std::size_t to,
                                                                     std::vector<EmbeddedFind>& out) {
    const Tables& t = tables();
    const __m512i lowFirst = _mm512_load_si512(t.lowFirst), highFirst = _mm512_load_si512(t.highFirst);
    const __m512i lowSecond = _mm512_load_si512(t.lowSecond), highSecond = _mm512_load_si512(t.highSecond);
    const __m512i half = _mm512_set1_epi8(0x0F);
    std::size_t i = from;
    for (; i + 65 <= size && i < pairEnd; i += 64) {
        const __m512i a = _mm512_loadu_si512(data + i);
        const __m512i b = _mm512_loadu_si512(data + i + 1);
        const __m512i firsts = _mm512_and_si512(_mm512_shuffle_epi8(lowFirst, _mm512_and_si512(a, half)),
                                                _mm512_shuffle_epi8(highFirst, _mm512_and_si512(_mm512_srli_epi16(a, 4), half)));
        const __m512i seconds = _mm512_and_si512(_mm512_shuffle_epi8(lowSecond, _mm512_and_si512(b, half)),
                                                 _mm512_shuffle_epi8(highSecond, _mm512_and_si512(_mm512_srli_epi16(b, 4), half)));
        std::uint64_t hits = _mm512_test_epi8_mask(firsts, seconds);
        if (hits == 0) continue;
        alignas(64) std::uint8_t buckets[64];
        _mm512_store_si512(buckets, _mm512_and_si512(firsts, seconds));
        while (hits != 0) {
            const std::size_t j = static_cast<std::size_t>(__builtin_ctzll(hits));
            hits &= hits - 1;
            if (i + j < pairEnd) verify(data, size, from, to, i + j, buckets[j], out);
        }
    }
    return i;
}

// Each place where a bucket's two bytes stand: every byte is looked up by
// its two halves, as the first and as the second of a pair, 64 places a
// step with one test for them all.
__attribute__((target("avx2"))) inline __m256i pairsAt(const unsigned char* p, __m256i lowFirst, __m256i highFirst,
                                                       __m256i lowSecond, __m256i highSecond) {
    const __m256i half = _mm256_set1_epi8(0x0F);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i firsts = _mm256_and_si256(_mm256_shuffle_epi8(lowFirst, _mm256_and_si256(a, half)),
                                            _mm256_shuffle_epi8(highFirst, _mm256_and_si256(_mm256_srli_epi16(a, 4), half)));
    const __m256i seconds = _mm256_and_si256(_mm256_shuffle_epi8(lowSecond, _mm256_and_si256(b, half)),
                                             _mm256_shuffle_epi8(highSecond, _mm256_and_si256(_mm256_srli_epi16(b, 4), half)));
    return _mm256_and_si256(firsts, seconds);
}

// The places of a step that hold a pair, checked in full.
__attribute__((target("avx2"), noinline)) void verifyStep(const unsigned char* data, std::size_t size, std::size_t from,
                                                           std::size_t to, std::size_t pairEnd, std::size_t i, __m256i lo,
                                                           __m256i hi, std::vector<EmbeddedFind>& out) {
    alignas(32) std::uint8_t buckets[64];
    _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(buckets + 32), hi);
    for (std::size_t j = 0; j < 64 && i + j < pairEnd; ++j) {
        if (buckets[j] != 0) verify(data, size, from, to, i + j, buckets[j], out);
    }
}

__attribute__((target("avx2"))) std::size_t pairsAvx2(const unsigned char* data, std::size_t size, std::size_t from,
                                                      std::size_t pairEnd, std::size_t to, std::vector<EmbeddedFind>& out) {
    const Tables& t = tables();
    const __m256i lowFirst = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lowFirst));
    const __m256i highFirst = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.highFirst));
    const __m256i lowSecond = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lowSecond));
    const __m256i highSecond = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.highSecond));
    std::size_t i = from;
    for (; i + 65 <= size && i < pairEnd; i += 64) {
        const __m256i lo = pairsAt(data + i, lowFirst, highFirst, lowSecond, highSecond);
        const __m256i hi = pairsAt(data + i + 32, lowFirst, highFirst, lowSecond, highSecond);
        const __m256i any = _mm256_or_si256(lo, hi);
        if (!_mm256_testz_si256(any, any)) verifyStep(data, size, from, to, pairEnd, i, lo, hi, out);
    }
    return i;
}

// The same sixteen places at a time, each bucket's two bytes compared
// whole: the reference the wide search is tested against, and what runs
// without AVX2.
std::size_t pairsSse2(const unsigned char* data, std::size_t size, std::size_t from, std::size_t pairEnd, std::size_t to,
                      std::vector<EmbeddedFind>& out) {
    __m128i firsts[8], seconds[8];
    for (const Signature& s : kSignatures) {
        firsts[s.bucket] = _mm_set1_epi8(static_cast<char>(s.bytes[s.pairAt]));
        seconds[s.bucket] = _mm_set1_epi8(static_cast<char>(s.bytes[s.pairAt + 1]));
    }
    const Tables& t = tables();
    std::size_t i = from;
    for (; i + 17 <= size && i < pairEnd; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        __m128i any = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k) any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(a, firsts[k]), _mm_cmpeq_epi8(b, seconds[k])));
        unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(any));
        while (hits != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(hits));
            hits &= hits - 1;
            if (at < pairEnd) verify(data, size, from, to, at, t.first[data[at]] & t.second[data[at + 1]], out);
        }
    }
    return i;
}

}  // namespace

SearchWidth widestSearch() {
    static const SearchWidth width = widest();
    return width;
}

void findSignatures(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to, SearchWidth width,
                    std::vector<EmbeddedFind>& out) {
    to = std::min(to, size);
    if (from >= to || size < 2) return;
    // A signature that starts in [from, to) has its two bytes before here.
    const std::size_t pairEnd = std::min(to + kFurthestPair, size - 1);
    width = std::min(width, widestSearch());
    const std::size_t i = width == SearchWidth::Avx512 ? pairsAvx512(data, size, from, pairEnd, to, out)
                          : width == SearchWidth::Avx2 ? pairsAvx2(data, size, from, pairEnd, to, out)
                                                       : pairsSse2(data, size, from, pairEnd, to, out);
    // The last few, whose loads would run past the end.
    const Tables& t = tables();
    for (std::size_t at = i; at < pairEnd; ++at) {
        const unsigned buckets = t.first[data[at]] & t.second[data[at + 1]];
        if (buckets != 0) verify(data, size, from, to, at, buckets, out);
    }
}

void signaturesAt(const unsigned char* p, std::size_t n, std::uint64_t offset, std::vector<EmbeddedFind>& out) {
    const Tables& t = tables();
    unsigned signatures = n > 0 ? t.startsWith[p[0]] : 0;
    if (n > 3 && p[2] == '-' && p[3] == 'l') signatures |= t.anyStart;
    while (signatures != 0) {
        const Signature& s = kSignatures[__builtin_ctz(signatures)];
        signatures &= signatures - 1;
        if (s.length <= n && matches(s, p)) out.push_back({offset, s.kind});
    }
}

bool startHoldsUp(Kind kind, const unsigned char* h, std::size_t n) {
    switch (kind) {
        // The start header's CRC, over the 20 bytes after it.
        case Kind::SevenZip: return n >= 32 && le32(h + 8) == crc32Of(0, h + 12, 20);
        // The stream flags' CRC.
        case Kind::Xz: return n >= 12 && le32(h + 8) == crc32Of(0, h + 6, 2);
        // A level 1 to 9, and the whole block magic.
        case Kind::Bzip2: return n >= 10 && h[3] >= '1' && h[3] <= '9' && std::memcmp(h + 4, "1AY&SY", 6) == 0;
        // A cabinet larger than its header, of version 1.3, its files inside it.
        case Kind::Cab: return n >= 36 && le32(h + 8) >= 36 && le32(h + 16) < le32(h + 8) && h[24] == 3 && h[25] == 1;
        // A header level up to 3 and, for levels 0 and 1, the header's sum.
        case Kind::Lha: {
            if (n < 22 || h[20] > 3) return false;
            if (h[20] == 2 || h[20] == 3) return true;
            const std::size_t size = h[0];
            if (size < 20 || n < 2 + size) return false;
            unsigned sum = 0;
            for (std::size_t k = 2; k < 2 + size; ++k) sum += h[k];
            return (sum & 0xFF) == h[1];
        }
        default: return true;
    }
}

bool startProves(Kind kind) { return kind == Kind::Xz || kind == Kind::Bzip2; }

namespace {

std::atomic<std::uint64_t> nextFinder{1};

// The last bytes of the stretch a thread read last, for a signature that
// the next block of that stretch ends.
struct Stretch {
    std::uint64_t owner = 0;
    std::uint64_t end = 0;
    unsigned char tail[kLongest - 1] = {};
    std::size_t held = 0;
};

bool lookedAt(std::uint64_t offset) {
    return offset <= EmbeddedFinder::kEveryOffsetTo || offset % EmbeddedFinder::kSector == 0;
}

}  // namespace

EmbeddedFinder::EmbeddedFinder(std::uint64_t tailFrom) : id_(nextFinder.fetch_add(1)), tailFrom_(tailFrom) {}

void EmbeddedFinder::observe(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (size == 0 || !wanted()) return;
    thread_local Stretch stretch;
    thread_local std::vector<EmbeddedFind> found;
    found.clear();
    try {
        const bool continues = stretch.owner == id_ && stretch.end == offset;
        // Signatures that start in the last block's last bytes and end in
        // this one.
        if (continues && stretch.held > 0) {
            unsigned char seam[2 * (kLongest - 1)];
            const std::size_t head = std::min(size, kLongest - 1);
            std::memcpy(seam, stretch.tail, stretch.held);
            std::memcpy(seam + stretch.held, data, head);
            for (std::size_t k = 0; k < stretch.held; ++k) {
                const std::uint64_t at = offset - stretch.held + k;
                if (lookedAt(at)) signaturesAt(seam + k, stretch.held + head - k, at, found);
            }
        }
        // Every offset in the first megabytes.
        const std::size_t before = found.size();
        if (offset <= kEveryOffsetTo) {
            findSignatures(data, size, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kEveryOffsetTo + 1 - offset)),
                           width_, found);
        }
        for (std::size_t k = before; k < found.size(); ++k) found[k].offset += offset;
        // Past them, in a disk image, each sector's start.
        const std::uint64_t end = offset + size;
        std::uint64_t sector = sectors_.load(std::memory_order_relaxed) ? std::max(offset, kEveryOffsetTo + 1) : end;
        sector = (sector + kSector - 1) / kSector * kSector;
        const Tables& t = tables();
        for (; sector < end; sector += kSector) {
            const unsigned char* p = data + (sector - offset);
            const std::size_t n = static_cast<std::size_t>(end - sector);
            if (t.startsWith[p[0]] != 0 || (n > 3 && p[2] == '-')) signaturesAt(p, n, sector, found);
        }
        if (!continues) stretch.held = 0;
        keepLastBytes(stretch.tail, stretch.held, kLongest - 1, data, size);
        stretch.owner = id_;
        stretch.end = end;
        if (!found.empty()) keep(found);
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
    }
}

// The first places in the file are kept, whatever order the blocks come
// in: past the most kept, the last one goes, and the cut moves to it.
void EmbeddedFinder::keep(const std::vector<EmbeddedFind>& found) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const EmbeddedFind& f : found) {
        if (f.kind == Kind::ZipAtEnd && f.offset >= tailFrom_) endInTail_.store(true);
        if (f.offset >= cut_) continue;
        kept_.insert(f);
        if (kept_.size() > kMostKept) {
            const auto last = std::prev(kept_.end());
            cut_ = std::min(cut_, last->offset);
            kept_.erase(last);
        }
    }
}

bool EmbeddedFinder::finish(std::vector<EmbeddedFind>& out, std::uint64_t& cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    // Sectors looked at before the file's start said it is no disk image
    // do not count.
    const std::uint64_t last = sectors_.load() ? ~std::uint64_t{0} : kEveryOffsetTo;
    cut = cut_ > last ? ~std::uint64_t{0} : cut_;
    if (failed_) return false;
    for (const EmbeddedFind& f : kept_) {
        if (f.offset < cut_ && f.offset <= last) out.push_back(f);
    }
    return true;
}

}  // namespace vorlane::unpack
