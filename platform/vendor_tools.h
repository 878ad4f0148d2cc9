#pragma once

#include <optional>
#include <string>

#include "platform/environment.h"

namespace platform {

// The folder NVIDIA's drivers before the DCH kind install their management
// tool in, off the search path: "<ProgramFiles>\NVIDIA Corporation\NVSMI"
// on Windows; none elsewhere, nor without `ProgramFiles`.
std::optional<std::string> NvidiaToolFolder(const EnvLookup& env = Getenv);

}  // namespace platform
