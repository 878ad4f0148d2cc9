/*
 * Turns values into compact JSON text in two ways that share their helpers: Marshal walks a
 * finished document recursively, while Writer appends each value as its call arrives. Writer
 * places commas from two flags, first_ and after_key_, and keeps no stack of open containers, so
 * it relies on its caller to nest the calls properly. Errors travel as a Status; Writer stores the
 * first one, and Finish returns it in place of the text.
 */
#include "common/json.h"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/text.h"

namespace tolvane::json {
namespace {

using nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
}

// The bytes that can be copied as they stand: printable ASCII that neither
// JSON nor HTML gives a meaning to.
constexpr std::array<bool, 256> kPlain = [] {
  // Entries start out false, so control bytes and those from 0x80 up take the slower path in
  // AppendString, where they are escaped or checked as UTF-8.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// The length of the run of plain bytes `text` starts with.
size_t PlainRun(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && kPlain[static_cast<unsigned char>(text[n])]) ++n;
  return n;
}

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    // Runs of plain bytes go in one piece; most texts are nothing else.
    if (size_t plain = PlainRun(text); plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    uint32_t code = 0;
    size_t length = Utf8Sequence(text, code);
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        AppendUnicodeEscape(out, code);
        break;
      default:
        // JSON requires the remaining control characters to be escaped; other valid sequences keep
        // their UTF-8 bytes.
        if (code < 0x20) {
          AppendUnicodeEscape(out, code);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
}

template <class N>
void AppendInteger(std::string& out, N value) {
  // The longest 64-bit values take 20 characters with their sign, so the conversion cannot run out
  // of room and ec needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

Status AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) return Fail("json: unsupported value: NaN");
  if (std::isinf(value))
    return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Plain decimals for ordinary magnitudes, exponent form for the very
  // small and very large, with a one-digit exponent left unpadded (1e-7).
  double magnitude = std::fabs(value);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as 0e+00. The lower
  // bound itself stays decimal, 0.000001, while 1e21 is written as 1e+21.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return Fail(fmt::format("json: cannot write number {}", value));
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t n = text.size();
  // The conversion writes at least two exponent digits: 1e-07 is copied up to the minus sign, then
  // its last digit, giving 1e-7. In 1e-10 the digit after the sign is not 0, so it stays.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
  } else {
    out.append(text);
  }
  return {};
}

// On failure, out keeps what was written up to that point, so callers must discard it, as Marshal
// does.
Status Append(std::string& out, const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      out += "null";
      return {};
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case ordered_json::value_t::number_integer:
      AppendInteger(out, value.get<int64_t>());
      return {};
    case ordered_json::value_t::number_unsigned:
      AppendInteger(out, value.get<uint64_t>());
      return {};
    case ordered_json::value_t::number_float:
      return AppendDouble(out, value.get<double>());
    case ordered_json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return {};
    case ordered_json::value_t::binary:
      return Fail("json: cannot write binary values");
    case ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (Status s = Append(out, element); !s) return s;
      }
      out.push_back(']');
      return {};
    }
    case ordered_json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key);
        out.push_back(':');
        if (Status s = Append(out, element); !s) return s;
      }
      out.push_back('}');
      return {};
    }
  }
  return Fail("json: unknown value type");
}

}  // namespace

Result<std::string> Marshal(const ordered_json& document) {
  std::string out;
  if (Status s = Append(out, document); !s) return std::unexpected(s.error());
  return out;
}

// ---- Writer ----

void Writer::Separate() {
  // A value after a key follows its colon and takes no comma. For an object with a and b: Key a
  // clears first_, its value uses up after_key_, and Key b then finds both false and writes the
  // comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

void Writer::Keep(Status status) {
  // A later error does not replace the first. Writing goes on after an error, but Finish then
  // withholds the text.
  if (!status && status_) status_ = std::move(status);
}

void Writer::Open(char bracket) {
  // The bracket is itself a value of the outer container, so its comma must be settled before
  // first_ is set for the new one.
  Separate();
  out_.push_back(bracket);
  first_ = true;
}

void Writer::Close(char bracket) {
  out_.push_back(bracket);
  // The container just closed counts as a value of the outer one, even when empty: in [[],1] the 1
  // gets its comma.
  first_ = false;
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  // Keys are nearly always short plain names: one append for all of it.
  char buffer[64];
  // The 3 covers two quotes and the colon, so plain keys of up to 61 bytes fit; others are escaped
  // by AppendString, with the same layout.
  if (key.size() + 3 <= sizeof buffer && PlainRun(key) == key.size()) {
    buffer[0] = '"';
    key.copy(buffer + 1, key.size());
    buffer[key.size() + 1] = '"';
    buffer[key.size() + 2] = ':';
    out_.append(buffer, key.size() + 3);
  } else {
    AppendString(out_, key);
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

Writer::Writer(size_t capacity) { out_.reserve(capacity); }

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

void Writer::WriteInt(int64_t value) {
  Separate();
  AppendInteger(out_, value);
}

void Writer::WriteUnsigned(uint64_t value) {
  Separate();
  AppendInteger(out_, value);
}

void Writer::WriteDouble(double value) {
  Separate();
  // A NaN or infinity appends nothing, leaving a gap in the text, so the status must be kept for
  // Finish to report.
  Keep(AppendDouble(out_, value));
}

void Writer::WriteString(std::string_view value) {
  Separate();
  AppendString(out_, value);
}

void Writer::WriteDocument(const ordered_json& value) {
  Separate();
  Keep(Append(out_, value));
}

Result<std::string> Writer::Finish() && {
  if (!status_) return std::unexpected(status_.error());
  return std::move(out_);
}

}  // namespace tolvane::json
