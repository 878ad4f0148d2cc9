#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace testing_support {

// An environment that holds exactly `values`.
inline platform::EnvLookup Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace testing_support
