/*
 * Walks a parsed JSON document through light handles, each pairing a pointer to a node with the
 * path that led to it. Stepping down by member or index extends the path, so an error can name the
 * exact spot. The handles own no nodes: the document returned by Parse must outlive them. Type
 * mismatches and numbers out of range end in the free Fail, which throws.
 */
#include "daemon/miners/json_value.h"

#include <fmt/core.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace miners::json {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The root's path is empty, so its member "a" gets "a" and that one's member "b" gets "a.b".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace

void Fail(std::string_view path, std::string_view what) {
  throw Malformed{fmt::format("invalid answer: {}: {}", path.empty() ? "document" : path, what)};
}

void Value::Fail(std::string_view what) const { json::Fail(path_, what); }

// Dereferences the node on failure, so callers rule out an absent value first.
void Value::Expect(bool ok, std::string_view wanted) const {
  if (!ok) Fail(fmt::format("expected {}, found {}", wanted, node_->type_name()));
}

Value Value::operator[](std::string_view key) const {
  std::string path = Join(path_, key);
  // The path still grows, and a chain of lookups through a missing member stays absent instead of
  // throwing.
  if (!Present()) return Value(nullptr, std::move(path));
  Expect(node_->is_object(), "an object");
  const nlohmann::json* match = nullptr;
  for (const auto& [name, member] : node_->items()) {
    if (name == key) return Value(&member, std::move(path));
    // Only remembered: an exact spelling may still follow, and among inexact ones the first wins.
    if (match == nullptr && EqualFold(name, key)) match = &member;
  }
  return Value(match, std::move(path));
}

std::vector<Value> Value::List() const {
  std::vector<Value> out;
  if (!Present()) return out;
  Expect(node_->is_array(), "an array");
  for (size_t i = 0; i < node_->size(); ++i) {
    out.push_back(Value(&(*node_)[i], fmt::format("{}[{}]", path_, i)));
  }
  return out;
}

std::vector<std::pair<std::string, Value>> Value::Members() const {
  std::vector<std::pair<std::string, Value>> out;
  if (!Present()) return out;
  Expect(node_->is_object(), "an object");
  for (const auto& [name, member] : node_->items()) {
    out.emplace_back(name, Value(&member, Join(path_, name)));
  }
  return out;
}

std::string Value::Text() const {
  if (!Present()) return {};
  Expect(node_->is_string(), "a string");
  return node_->get<std::string>();
}

std::optional<int64_t> Value::OptionalInteger() const {
  if (!Present()) return std::nullopt;
  // Must come first: is_number_integer also holds for unsigned nodes, and 9223372036854775808 read
  // as int64_t would turn negative.
  if (node_->is_number_unsigned()) {
    uint64_t value = node_->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Fail(fmt::format("{} does not fit a 64-bit integer", value));
    }
    return static_cast<int64_t>(value);
  }
  if (node_->is_number_integer()) return node_->get<int64_t>();
  // A fraction, an exponent, or digits beyond 64 bits.
  if (node_->is_number_float()) Fail(fmt::format("{} is not a 64-bit integer", node_->dump()));
  // Always throws here; the return after it is never reached.
  Expect(false, "an integer");
  return std::nullopt;
}

std::optional<double> Value::OptionalNumber() const {
  if (!Present()) return std::nullopt;
  Expect(node_->is_number(), "a number");
  return node_->get<double>();
}

int64_t Value::Integer() const { return OptionalInteger().value_or(0); }

double Value::Number() const { return OptionalNumber().value_or(0); }

bool Value::Boolean() const {
  if (!Present()) return false;
  Expect(node_->is_boolean(), "a boolean");
  return node_->get<bool>();
}

nlohmann::json Parse(std::string_view text) {
  // Without exceptions a syntax error yields a discarded value, so callers need to catch only
  // Malformed.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) Fail("", "not a JSON document");
  return document;
}

int64_t Truncate(double value, std::string_view path) {
  // 2^63 is exactly representable; every double below it in magnitude fits.
  constexpr double kLimit = 9223372036854775808.0;
  double whole = std::trunc(value);
  // Negated so that NaN, which fails both comparisons, is refused too. -2^63 passes, 2^63 does
  // not; converting a value out of range would be undefined.
  if (!(whole >= -kLimit && whole < kLimit)) {
    Fail(path, fmt::format("{} does not fit a 64-bit integer", value));
  }
  return static_cast<int64_t>(whole);
}

}  // namespace miners::json
