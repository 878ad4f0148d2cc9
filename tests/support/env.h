#pragma once

#include <stdlib.h>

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

// Sets a variable of the process environment, for the program and the
// children it starts (on Windows the C runtime's copy and the system's).
inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace testing_support
