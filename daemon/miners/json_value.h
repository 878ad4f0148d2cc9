#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reads outside JSON answers field by field: member names match without
// regard to case (the exact spelling first), every value must have the JSON
// type its reader asks for, and an absent member or a null reads as its
// zero: 0, false, "", an empty list. A reader that meets a value it cannot
// take throws Malformed, which the decoding function of the answer catches
// and returns as an error value.

namespace miners::json {

struct Malformed {
  std::string message;
};

// Throws Malformed: "invalid answer: <path>: <what>".
[[noreturn]] void Fail(std::string_view path, std::string_view what);

class Value {
 public:
  // The document's root.
  explicit Value(const nlohmann::json& root) : node_(&root) {}

  // Neither absent nor null.
  bool Present() const { return node_ != nullptr && !node_->is_null(); }
  const std::string& Path() const { return path_; }

  // The member `key` of this object; an absent value when this value is
  // absent or has no such member.
  Value operator[](std::string_view key) const;

  // Elements of an array; none when absent.
  std::vector<Value> List() const;
  // Members of an object, by name; none when absent.
  std::vector<std::pair<std::string, Value>> Members() const;

  // "" when absent.
  std::string Text() const;
  // None when absent, for a reader that must tell absence from 0.
  std::optional<int64_t> OptionalInteger() const;
  std::optional<double> OptionalNumber() const;
  // 0, 0 and false when absent.
  int64_t Integer() const;
  double Number() const;
  bool Boolean() const;

  [[noreturn]] void Fail(std::string_view what) const;

 private:
  Value(const nlohmann::json* node, std::string path) : node_(node), path_(std::move(path)) {}
  void Expect(bool ok, std::string_view wanted) const;

  const nlohmann::json* node_;
  std::string path_;
};

// The document in `text`; a syntax error is Malformed.
nlohmann::json Parse(std::string_view text);

// A computed rate, truncated toward zero; Malformed (naming `path`) when it
// does not fit a signed 64-bit integer.
int64_t Truncate(double value, std::string_view path);

}  // namespace miners::json
