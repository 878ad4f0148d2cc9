#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// Absolute path of the running program's own file. The error keeps the OS
// error code.
tolvane::Result<std::string> ExecutablePath();

}  // namespace platform
