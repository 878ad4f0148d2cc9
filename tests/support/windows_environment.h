#pragma once

#include <map>
#include <string>

namespace testing_support {

// This process's environment with `env` laid over it (an empty value
// removes the variable), as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: sorted by name without regard to case. Windows
// only.
std::wstring WindowsEnvironmentBlock(const std::map<std::string, std::string>& env);

}  // namespace testing_support
