#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "daemon/mining/configuration.h"

// Request bodies of the local API. A body is read as one JSON value from
// its start; whatever follows that value is not read. An object fills the
// record's fields: keys match field keys without regard to letter case
// (where a key repeats, the last one counts), keys that name no field are
// ignored, and a missing key leaves its field as it was. null leaves a
// plain field as it was, empties an optional one and marks a Nullable as
// given-as-null. A value of the wrong type fails; integers must be JSON
// integers within the signed 64-bit range. A body that holds no JSON value
// at all (an empty one included) fails.

namespace web::api {

using BodyJson = nlohmann::ordered_json;

// One field of a request record: its JSON key and how a value fills it.
struct BodyField {
  std::string_view key;
  std::function<tolvane::Status(const BodyJson& value)> fill;
};

BodyField Field(std::string_view key, bool& target);
BodyField Field(std::string_view key, std::string& target);
BodyField Field(std::string_view key, std::optional<bool>& target);
BodyField Field(std::string_view key, mining::Nullable<bool>& target);
BodyField Field(std::string_view key, mining::Nullable<int64_t>& target);

// Fills `fields` from `body`. `record` names the record in the error of a
// body that is neither an object nor null.
tolvane::Status DecodeBody(std::string_view body, std::string_view record,
                           std::initializer_list<BodyField> fields);

}  // namespace web::api
