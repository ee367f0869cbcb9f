#include "scan/matcher.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define VORLANE_X86_64 1
#include <immintrin.h>
#endif

namespace vorlane {
namespace {

constexpr unsigned char kPattern[FlashPatternLength] = {'f', 'l', 'a', 's', 'h', 0, ':', '/'};

bool matchesAt(const unsigned char* p) {
    for (std::size_t k = 0; k < FlashPatternLength; ++k) {
        if (k != FlashWildcardIndex && p[k] != kPattern[k]) return false;
    }
    return true;
}

// Finishes a search from `start` with the reference loop; the vector paths
// hand over the last few positions whose loads would run past the end.
std::size_t finishReference(const unsigned char* data, std::size_t size, std::size_t start) {
    if (size < FlashPatternLength) return NotFound;
    for (std::size_t i = start; i + FlashPatternLength <= size; ++i) {
        if (matchesAt(data + i)) return i;
    }
    return NotFound;
}

// Portable path: memchr (vectorised by the C library) finds each candidate
// ':' that could be the seventh byte, then the rest is compared.
std::size_t findFlashScalar(const unsigned char* data, std::size_t size) {
    if (size < FlashPatternLength) return NotFound;
    const unsigned char* p = data + 6;
    const unsigned char* end = data + size - 1;  // last place a ':' may stand
    while (p < end) {
        const void* hit = std::memchr(p, ':', static_cast<std::size_t>(end - p));
        if (hit == nullptr) return NotFound;
        const unsigned char* colon = static_cast<const unsigned char*>(hit);
        if (matchesAt(colon - 6)) return static_cast<std::size_t>(colon - 6 - data);
        p = colon + 1;
    }
    return NotFound;
}

#ifdef VORLANE_X86_64

// The vector paths filter on three bytes of the pattern, the first and the
// last two, which together rule out almost every near miss ("flash0:\\",
// "flash2;/", "flash:/"). Each mask bit left standing is checked in full.
std::size_t verifyBits(const unsigned char* data, std::size_t base, std::uint64_t bits) {
    while (bits != 0) {
        const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(bits));
        if (matchesAt(data + at)) return at;
        bits &= bits - 1;
    }
    return NotFound;
}

std::size_t findFlashSse2(const unsigned char* data, std::size_t size) {
    constexpr std::size_t W = 16;
    std::size_t i = 0;
    if (size >= FlashPatternLength - 1 + W) {
        const __m128i f = _mm_set1_epi8('f'), c = _mm_set1_epi8(':'), sl = _mm_set1_epi8('/');
        for (; i + FlashPatternLength - 1 + W <= size; i += W) {
            const auto* p = data + i;
            const __m128i m = _mm_and_si128(
                _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), f),
                              _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6)), c)),
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 7)), sl));
            const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
            if (bits != 0) {
                const std::size_t hit = verifyBits(data, i, bits);
                if (hit != NotFound) return hit;
            }
        }
    }
    return finishReference(data, size, i);
}

__attribute__((target("avx2"))) inline __m256i filterAvx2(const unsigned char* p) {
    const __m256i f = _mm256_set1_epi8('f'), c = _mm256_set1_epi8(':'), sl = _mm256_set1_epi8('/');
    return _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), f),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 6)), c)),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 7)), sl));
}

__attribute__((target("avx2"))) std::uint64_t bitsAvx2(__m256i m) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m)));
}

// Two vectors a step, so one test of their union covers 64 positions.
__attribute__((target("avx2"))) std::size_t findFlashAvx2(const unsigned char* data,
                                                          std::size_t size) {
    constexpr std::size_t W = 32;
    constexpr std::size_t Reach = FlashPatternLength - 1;  // bytes loaded past a lane's start
    std::size_t i = 0;
    for (; i + Reach + 2 * W <= size; i += 2 * W) {
        const __m256i lo = filterAvx2(data + i);
        const __m256i hi = filterAvx2(data + i + W);
        if (!_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) {
            const std::size_t hit = verifyBits(data, i, bitsAvx2(lo) | bitsAvx2(hi) << 32);
            if (hit != NotFound) return hit;
        }
    }
    for (; i + Reach + W <= size; i += W) {
        const std::uint64_t bits = bitsAvx2(filterAvx2(data + i));
        if (bits != 0) {
            const std::size_t hit = verifyBits(data, i, bits);
            if (hit != NotFound) return hit;
        }
    }
    return finishReference(data, size, i);
}

bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

struct Active {
    FindFn find;
    const char* name;
};

Active chooseActive() {
#ifdef VORLANE_X86_64
    if (cpuHasAvx2()) return {findFlashAvx2, "avx2"};
    return {findFlashSse2, "sse2"};
#else
    return {findFlashScalar, "scalar"};
#endif
}

const Active& active() {
    static const Active chosen = chooseActive();
    return chosen;
}

}  // namespace

std::size_t findFlashReference(const unsigned char* data, std::size_t size) {
    return finishReference(data, size, 0);
}

std::size_t findFlash(const unsigned char* data, std::size_t size) {
    return active().find(data, size);
}

const char* activeMatcherName() { return active().name; }

std::vector<MatcherImpl> matcherImplementations() {
    std::vector<MatcherImpl> impls{
        {"reference", findFlashReference, true},
        {"scalar", findFlashScalar, true},
    };
#ifdef VORLANE_X86_64
    impls.push_back({"sse2", findFlashSse2, true});
    impls.push_back({"avx2", findFlashAvx2, cpuHasAvx2()});
#endif
    return impls;
}

}  // namespace vorlane
