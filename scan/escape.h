// Names shown in one line of text, so that no name can break the line or
// forge another.
#pragma once

#include <string>
#include <string_view>

namespace vorlane {

// Control bytes (0x00 to 0x1F, 0x7F) and the backslash become C-style
// escapes: \t, \n, \r, \\, otherwise \xHH with two lower-case hex digits.
// So do the bytes of the Unicode line breaks NEL, LS and PS (U+0085,
// U+2028, U+2029), which text views break lines at too. Every other byte
// is kept as it is.
std::string escapeName(std::string_view name);

}  // namespace vorlane
