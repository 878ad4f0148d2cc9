#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tolvane {

// Double-quoted text with backslash escapes, as "%q" prints it.
std::string Quote(std::string_view text);

// The text with ASCII letters in lower or upper case; other bytes unchanged.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualAsciiCaseless(std::string_view a, std::string_view b);
// Without the spaces, tabs and line ends around it.
std::string_view TrimBlanks(std::string_view text);

// A signed 64-bit integer in `base` (an optional sign, no prefix, no
// blanks). Fails with `strconv.ParseInt: parsing "<text>": invalid syntax`
// or `... value out of range`.
Result<int64_t> ParseInt(std::string_view text, int base);

}  // namespace tolvane
