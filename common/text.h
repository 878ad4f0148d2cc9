#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tolvane {

// The length of the well-formed UTF-8 sequence at the start of non-empty
// `text` (1 for an ASCII byte), with its code point in `code`; 0 when the
// text does not start with one.
size_t Utf8Sequence(std::string_view text, uint32_t& code);

// Double-quoted text with backslash escapes, as "%q" prints it.
std::string Quote(std::string_view text);

// Outside text (a peer's answer, another program's output) as one log line
// may carry it: control characters (C0, DEL and the C1 range) and bytes that
// are not UTF-8 are written as escapes, so that the text can neither start a
// line of its own nor steer the terminal, and what goes beyond `limit` bytes
// of the result is cut off with a note of how many bytes of the text were
// left out.
inline constexpr size_t kLogTextLimit = 4096;
std::string LogText(std::string_view text, size_t limit = kLogTextLimit);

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
