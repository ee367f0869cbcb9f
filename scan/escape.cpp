/*
 * Escapes a name in up to two passes: a quick test of each byte lets a plain name be copied whole,
 * and otherwise the name is rebuilt byte by byte, looking ahead for line breaks of two or three
 * bytes.
 */
#include "scan/escape.h"

#include <algorithm>

namespace vorlane {
namespace {

// May say yes needlessly, as 0xC2 and 0xE2 also begin ordinary characters, which escapeName then
// keeps. A byte newly escaped there must be added here, or the whole-copy path lets it through.
bool mayNeedEscape(unsigned char byte) { return byte < 0x20 || byte == 0x7F || byte == '\\' || byte == 0xC2 || byte == 0xE2; }

// The length of a Unicode line break starting at `at`, or 0.
std::size_t lineBreakAt(std::string_view name, std::size_t at) {
    // Gives 0 past the end, so a name cut off after 0xE2 0x80 matches no break.
    const auto byte = [&](std::size_t i) { return at + i < name.size() ? static_cast<unsigned char>(name[at + i]) : 0; };
    if (byte(0) == 0xC2 && byte(1) == 0x85) return 2;
    if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
    return 0;
}

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

}  // namespace

std::string escapeName(std::string_view name) {
    // Most names need nothing: copied whole after one pass.
    if (std::none_of(name.begin(), name.end(), [](char c) { return mayNeedEscape(static_cast<unsigned char>(c)); })) {
        return std::string(name);
    }
    std::string out;
    out.reserve(name.size() + 16);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        switch (byte) {
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            appendHex(out, byte);
        } else if (const std::size_t n = lineBreakAt(name, i)) {
            for (std::size_t k = 0; k < n; ++k) appendHex(out, static_cast<unsigned char>(name[i + k]));
            // The loop's ++i steps over the last byte: 2 here and 1 there for 0xE2 0x80 0xA8.
            i += n - 1;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace vorlane
