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

// Each vector lane i holds a candidate start; seven shifted loads compare
// every fixed byte of the pattern at once, so a set mask bit is a match.
std::size_t findFlashSse2(const unsigned char* data, std::size_t size) {
    constexpr std::size_t W = 16;
    std::size_t i = 0;
    if (size >= FlashPatternLength - 1 + W) {
        const __m128i f = _mm_set1_epi8('f'), l = _mm_set1_epi8('l'), a = _mm_set1_epi8('a'),
                      s = _mm_set1_epi8('s'), h = _mm_set1_epi8('h'), c = _mm_set1_epi8(':'),
                      sl = _mm_set1_epi8('/');
        auto at = [&](std::size_t k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k));
        };
        for (; i + FlashPatternLength - 1 + W <= size; i += W) {
            __m128i m = _mm_and_si128(_mm_cmpeq_epi8(at(0), f), _mm_cmpeq_epi8(at(7), sl));
            m = _mm_and_si128(m, _mm_cmpeq_epi8(at(6), c));
            m = _mm_and_si128(m, _mm_cmpeq_epi8(at(4), h));
            m = _mm_and_si128(m, _mm_cmpeq_epi8(at(1), l));
            m = _mm_and_si128(m, _mm_cmpeq_epi8(at(2), a));
            m = _mm_and_si128(m, _mm_cmpeq_epi8(at(3), s));
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
            if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
        }
    }
    return finishReference(data, size, i);
}

__attribute__((target("avx2"))) std::size_t findFlashAvx2(const unsigned char* data,
                                                          std::size_t size) {
    constexpr std::size_t W = 32;
    std::size_t i = 0;
    if (size >= FlashPatternLength - 1 + W) {
        const __m256i f = _mm256_set1_epi8('f'), l = _mm256_set1_epi8('l'),
                      a = _mm256_set1_epi8('a'), s = _mm256_set1_epi8('s'),
                      h = _mm256_set1_epi8('h'), c = _mm256_set1_epi8(':'),
                      sl = _mm256_set1_epi8('/');
#define at(k) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + (k)))
        for (; i + FlashPatternLength - 1 + W <= size; i += W) {
            __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(at(0), f), _mm256_cmpeq_epi8(at(7), sl));
            m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(6), c));
            m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(4), h));
            m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(1), l));
            m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(2), a));
            m = _mm256_and_si256(m, _mm256_cmpeq_epi8(at(3), s));
            const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(m));
            if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
        }
#undef at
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
