#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace tolvane::json {

// The document as compact JSON text in the form the service's web site and
// the web interface read: object keys in the document's order, the
// characters <, > and & written as \u003c, \u003e and \u0026 (so that the
// text is safe inside HTML), U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, and numbers in their shortest exact form (a whole
// double without a fraction: 150, not 150.0). A NaN or infinite number
// cannot be written: that is an error, and no text is returned.
Result<std::string> Marshal(const nlohmann::ordered_json& document);

// Writes a document as Marshal would write it, straight into its text,
// without building the document first: large answers read from many
// records cost a fraction of the tree. Calls must nest as the document
// does; Member writes one key and its value.
class Writer {
 public:
  // `capacity`: the expected length of the text, reserved at once.
  explicit Writer(size_t capacity = 0);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's key; the next call writes its value.
  Writer& Key(std::string_view key);

  Writer& Null();
  // A bool, a number, a text, an optional (null when empty), nullptr or a
  // whole document.
  template <class T>
  Writer& Value(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
      Separate();
      out_ += value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
      Null();
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
      WriteInt(static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<V>) {
      WriteUnsigned(static_cast<uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      WriteDouble(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      WriteString(value);
    } else if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
      WriteDocument(value);
    } else {
      // std::optional
      if (value) {
        Value(*value);
      } else {
        Null();
      }
    }
    return *this;
  }
  template <class T>
  Writer& Member(std::string_view key, const T& value) {
    return Key(key).Value(value);
  }

  // The text, or the first error met (a NaN or infinite number, a binary
  // value): then no text.
  Result<std::string> Finish() &&;

 private:
  // The comma before a value that is not the first of its container.
  void Separate();
  void Open(char bracket);
  void Close(char bracket);
  void WriteInt(int64_t value);
  void WriteUnsigned(uint64_t value);
  void WriteDouble(double value);
  void WriteString(std::string_view value);
  void WriteDocument(const nlohmann::ordered_json& value);
  void Keep(Status status);

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
  Status status_;
};

}  // namespace tolvane::json
