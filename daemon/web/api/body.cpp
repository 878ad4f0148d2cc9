/*
 * Decodes a JSON request body into variables of the caller. Each Field overload wraps a reference
 * to its target in a function that knows how to treat null and wrong types; DecodeBody parses the
 * body and calls the matching function for each member. The targets and the key texts must
 * therefore outlive the decoding. A failing field does not undo the others, so targets may be
 * partly filled when an error comes back.
 */
#include "daemon/web/api/body.h"

#include <fmt/core.h>

#include <limits>
#include <sstream>

#include "common/text.h"

namespace web::api {
namespace {

using tolvane::Fail;
using tolvane::Status;

std::string KindOf(const BodyJson& value) {
  switch (value.type()) {
    case BodyJson::value_t::object:
      return "object";
    case BodyJson::value_t::array:
      return "array";
    case BodyJson::value_t::string:
      return "string";
    case BodyJson::value_t::boolean:
      return "bool";
    case BodyJson::value_t::number_integer:
    case BodyJson::value_t::number_unsigned:
    case BodyJson::value_t::number_float:
      // The number itself goes into the message, so 1.5 sent for an integer reads "number 1.5".
      return "number " + value.dump();
    default:
      return "null";
  }
}

Status WrongType(std::string_view key, const BodyJson& value, std::string_view type) {
  return Fail(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(value),
                          key, type));
}

// Reads a value that is not null into `target`.
Status Read(std::string_view key, const BodyJson& value, bool& target) {
  if (!value.is_boolean()) return WrongType(key, value, "bool");
  target = value.get<bool>();
  return {};
}

Status Read(std::string_view key, const BodyJson& value, std::string& target) {
  if (!value.is_string()) return WrongType(key, value, "string");
  target = value.get<std::string>();
  return {};
}

Status Read(std::string_view key, const BodyJson& value, int64_t& target) {
  // The JSON library keeps parsed non-negative integers as unsigned and counts them as integers
  // too, so this branch takes the negative ones. The next one admits values up to
  // 9223372036854775807; anything above, and any number with a fraction or exponent such as 1.0,
  // ends as a wrong type.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    target = value.get<int64_t>();
    return {};
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    target = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  return WrongType(key, value, "int64");
}

// A plain field: null leaves it as it was.
template <class T>
BodyField Plain(std::string_view key, T& target) {
  return {key, [key, &target](const BodyJson& value) -> Status {
            if (value.is_null()) return {};
            return Read(key, value, target);
          }};
}

template <class T>
BodyField NullableField(std::string_view key, mining::Nullable<T>& target) {
  return {key, [key, &target](const BodyJson& value) -> Status {
            // Set before the value is read, so a value of the wrong type still leaves the field
            // marked as given, not null, with a default value. Resetting Value also drops what an
            // earlier spelling of the key stored.
            target.Set = true;
            target.Null = value.is_null();
            target.Value = T{};
            if (target.Null) return {};
            return Read(key, value, target.Value);
          }};
}

// The first JSON value of `body` and nothing after it.
tolvane::Result<BodyJson> FirstValue(std::string_view body) {
  // Caught here so that an empty or blank body gets a plain message rather than the parser's.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  // The stream operator stops after one value, whereas the library's parse function would reject
  // text that follows it.
  std::istringstream in{std::string(body)};
  BodyJson value;
  try {
    in >> value;
  } catch (const BodyJson::exception& e) {
    // A view into the exception's own text, valid only inside this handler; the formatted message
    // copies it.
    std::string_view text = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (text.starts_with('[')) {
      if (size_t close = text.find("] "); close != std::string_view::npos) {
        text.remove_prefix(close + 2);
      }
    }
    return Fail(fmt::format("invalid JSON: {}", text));
  }
  return value;
}

}  // namespace

BodyField Field(std::string_view key, bool& target) { return Plain(key, target); }
BodyField Field(std::string_view key, std::string& target) { return Plain(key, target); }

BodyField Field(std::string_view key, std::optional<bool>& target) {
  return {key, [key, &target](const BodyJson& value) -> Status {
            if (value.is_null()) {
              target.reset();
              return {};
            }
            // Read into a local first, so a value of the wrong type leaves the optional as it was.
            bool read = false;
            if (Status s = Read(key, value, read); !s) return s;
            target = read;
            return {};
          }};
}

BodyField Field(std::string_view key, mining::Nullable<bool>& target) {
  return NullableField(key, target);
}

BodyField Field(std::string_view key, mining::Nullable<int64_t>& target) {
  return NullableField(key, target);
}

Status DecodeBody(std::string_view body, std::string_view record,
                  std::initializer_list<BodyField> fields) {
  auto value = FirstValue(body);
  if (!value) return Fail(value.error());
  // A body of null succeeds and touches no field, not even a Nullable one.
  if (value->is_null()) return {};
  if (!value->is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(*value), record));
  }
  // Every failing field is passed over so that the others are still read,
  // and the first failure is reported.
  Status first_failure;
  for (const auto& [key, member] : value->items()) {
    // Only the body's key is lowered, so field keys must be given in lower case: "UserName" fills
    // "username", but a field declared as "userName" would never match.
    std::string lower = tolvane::AsciiLower(key);
    for (const BodyField& field : fields) {
      if (lower != field.key) continue;
      // A Status is true while it holds no error, so the second condition lets only the first
      // failure be stored.
      if (Status s = field.fill(member); !s && first_failure) first_failure = s;
      break;
    }
  }
  return first_failure;
}

}  // namespace web::api
