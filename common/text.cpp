/*
 * Makes outside text fit for messages and comparisons, and reads numbers from it. Quote and
 * LogText both escape control bytes through AppendControl, but LogText also decodes UTF-8, so it
 * catches stray bytes and C1 controls that Quote passes through unchanged. ParseInt puts the
 * refused text through Quote into its error. The functions keep no state between calls.
 */
#include "common/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tolvane {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The escape of a control byte, as "%q" writes it.
void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

// The lead byte gives the length, its own payload bits and the smallest code point that needs this
// length; each later byte adds six bits. E2 82 AC: 0x2, then 0x82, then 0x20AC, length 3. `code`
// may hold a partial value when 0 is returned.
size_t Utf8Sequence(std::string_view text, uint32_t& code) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length;
  uint32_t min;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, min = 0x80, code = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, min = 0x800, code = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Overlong forms (C0 80 would decode to 0, below 0x80), values past the end of Unicode and
  // surrogates are not well-formed.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsControl(c)) {
      AppendControl(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string LogText(std::string_view text, size_t limit) {
  std::string out;
  size_t used = 0;
  std::string piece;
  while (used < text.size()) {
    piece.clear();
    uint32_t point = 0;
    size_t length = Utf8Sequence(text.substr(used), point);
    if (length == 0) {
      // Not UTF-8: a terminal in an 8-bit mode may read it as a control.
      piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[used]));
      length = 1;
    } else if (point < 0x80 && IsControl(static_cast<unsigned char>(point))) {
      AppendControl(piece, static_cast<unsigned char>(point));
    } else if (point >= 0x80 && point <= 0x9f) {
      piece = fmt::format("\\u{:04x}", point);  // a C1 control
    } else {
      piece.assign(text.substr(used, length));
    }
    // A piece goes in whole or not at all, so the cut never splits an escape or a character. The
    // note is added after this check and may take the result past `limit`.
    if (out.size() + piece.size() > limit) break;
    out += piece;
    used += length;
  }
  if (used < text.size()) out += fmt::format("\u2026({} more bytes)", text.size() - used);
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool EqualAsciiCaseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Result<int64_t> ParseInt(std::string_view text, int base) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // With an unsigned target from_chars takes no sign of its own, so "+-5" stops at the "-" and is
  // invalid syntax.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  auto failure = [&](std::string_view reason) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: {}", Quote(text), reason));
  };
  // Syntax is judged before range: on overflow `end` still moves past all the digits, so a number
  // too long with a letter after it is invalid syntax.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return failure("invalid syntax");
  }
  // 2^63 itself fits only as a negative number.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || magnitude > kLimit ||
      (!negative && magnitude == kLimit)) {
    return failure("value out of range");
  }
  // Negated while unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which converts to -5,
  // and 2^63 stays itself and converts to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace tolvane
