// Search for the flash device path form: "flash", any one byte, ":/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlane {

// The form looked for is 8 bytes long; the byte at FlashWildcardIndex may
// be anything.
inline constexpr std::size_t FlashPatternLength = 8;
inline constexpr std::size_t FlashWildcardIndex = 5;

inline constexpr std::size_t NotFound = static_cast<std::size_t>(-1);

using FindFn = std::size_t (*)(const unsigned char* data, std::size_t size);

// Offset of the first occurrence in [data, data + size), or NotFound.
// Chooses the fastest implementation this CPU supports, once.
std::size_t findFlash(const unsigned char* data, std::size_t size);

// Byte-at-a-time matcher: the plain truth the fast ones are tested against.
std::size_t findFlashReference(const unsigned char* data, std::size_t size);

struct MatcherImpl {
    const char* name;
    FindFn find;
    bool supported;  // false when this CPU cannot run it
};

// Every implementation compiled in, the reference first.
std::vector<MatcherImpl> matcherImplementations();

// Name of the implementation findFlash uses on this CPU.
const char* activeMatcherName();

}  // namespace vorlane
