#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// Absolute path of the running program's own file. The error keeps the OS
// error code.
tolvane::Result<std::string> ExecutablePath();

// The file name of a program called `base` on this OS ("cardprobe" here,
// "cardprobe.exe" on Windows).
std::string ProgramFileName(const std::string& base);

}  // namespace platform
