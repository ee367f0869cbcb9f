// The fields of tar headers and pax records, read as GNU tar and libarchive
// read them: where the two differ, both readings are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::unpack::tar {

inline constexpr std::size_t kBlock = 512;
// What a field reads as when it holds no number.
inline constexpr std::uint64_t kNone = ~std::uint64_t{0};

inline std::uint64_t padOf(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }
bool allZero(const unsigned char* p, std::size_t n);

// A number field: octal digits, or base-256 when its first bit is set;
// kNone when it is neither, or negative.
std::uint64_t number(const unsigned char* p, std::size_t n);
// The header's checksum, over unsigned or signed bytes as old writers summed them.
bool checksumMatches(const unsigned char* header);
// A text field, to its first NUL.
std::string field(const unsigned char* p, std::size_t n);

// A decimal value as GNU tar reads it: digits and nothing else; kNone otherwise.
std::uint64_t strictDecimal(std::string_view text);
// A decimal value as libarchive reads it: blanks passed, then the digits up
// to the first other byte; `none` when there are no digits, kNone when it
// is negative or too large.
std::uint64_t lenientDecimal(std::string_view text, std::uint64_t none);

// The first of the records "LENGTH KEY=VALUE\n" in `text`: its length, or
// 0 when it is malformed, as both GNU tar and libarchive stop reading there.
// GNU tar passes blanks before the length and any number of them after it;
// libarchive wants one space, and reads a key with blanks before it as
// another key, so GNU tar's reading is taken.
std::size_t paxRecord(std::string_view text, std::string_view& key, std::string_view& value);

}  // namespace vorlane::unpack::tar
