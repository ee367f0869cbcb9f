/*
 * Turns raw header bytes and pax text into numbers, strings and key-value pairs for the tar
 * reader. The functions share no state and report bad input in their result: kNone from the number
 * readers, 0 from paxRecord. A block goes through checksumMatches, itself built on `number`,
 * before its other fields are used. Pax text is cut up record by record, and the values then go to
 * the strict or the lenient decimal reader.
 */
#include "unpack/archives/tar_fields.h"

#include <algorithm>
#include <cstring>

namespace vorlane::unpack::tar {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool allZero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

std::uint64_t number(const unsigned char* p, std::size_t n) {
    if ((p[0] & 0x80) != 0) {
        if ((p[0] & 0x40) != 0) return kNone;  // negative
        std::uint64_t v = p[0] & 0x3F;
        for (std::size_t i = 1; i < n; ++i) {
            // A shift by eight would lose high bits.
            if (v > (kNone >> 8)) return kNone;
            v = v << 8 | p[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
    std::uint64_t v = 0;
    bool digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (kNone >> 3)) return kNone;
        v = v * 8 + (p[i] - '0');
        digits = true;
    }
    if (i < n && p[i] != ' ' && p[i] != 0) return kNone;
    // A field of blanks and NULs alone reads as 0, not kNone.
    return digits ? v : 0;
}

bool checksumMatches(const unsigned char* h) {
    const std::uint64_t stored = number(h + 148, 8);
    if (stored == kNone) return false;
    std::uint64_t sum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        // The checksum's own eight bytes count as spaces.
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        sum += c;
        // A byte of 0xE9 adds 233 to one sum and -23 to the other.
        signedSum += static_cast<signed char>(c);
    }
    return sum == stored || static_cast<std::uint64_t>(signedSum) == stored;
}

std::string field(const unsigned char* p, std::size_t n) {
    // A name that fills its field has no NUL, and is taken whole.
    const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, n));
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>((end != nullptr ? end : p + n) - p)};
}

std::uint64_t strictDecimal(std::string_view text) {
    if (text.empty()) return kNone;
    std::uint64_t v = 0;
    for (const char c : text) {
        // The bound leaves room for any last digit, so no accepted value can wrap or equal kNone.
        if (!isDigit(c) || v > (kNone - 9) / 10) return kNone;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// "12abc" gives 12, "abc" gives `none`, and "-5" gives kNone.
std::uint64_t lenientDecimal(std::string_view text, std::uint64_t none) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && text[i] == '-') return kNone;
    std::uint64_t v = 0;
    const std::size_t first = i;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        if (v > (kNone - 9) / 10) return kNone;
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return i == first ? none : v;
}

// The length counts the whole record, its own digits and newline too: "11 size=42\n" is 11 bytes.
// The key and value are views into `text`.
std::size_t paxRecord(std::string_view text, std::string_view& key, std::string_view& value) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t digits = i;
    std::uint64_t length = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        length = length * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Checked at each digit, which keeps the sum from overflowing and the index below within
        // `text`.
        if (length > text.size()) return 0;
    }
    if (i == digits || length == 0 || text[length - 1] != '\n') return 0;
    const std::size_t blanks = i;
    while (i < length && isBlank(text[i])) ++i;
    if (i == blanks) return 0;
    const std::string_view record = text.substr(i, length - 1 - i);
    // Splits at the first '=', so a value may hold more of them.
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return 0;
    key = record.substr(0, eq);
    value = record.substr(eq + 1);
    return static_cast<std::size_t>(length);
}

}  // namespace vorlane::unpack::tar
