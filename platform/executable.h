#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// Absolute path of the running program's own file. The error keeps the OS
// error code.
tolvane::Result<std::string> ExecutablePath();

// The file name of a program called `base` on this OS ("cardprobe" here,
// "cardprobe.exe" on Windows).
std::string ProgramFileName(const std::string& base);

// The arguments the program was started with, after its own name, in
// UTF-8. On Linux `argv` as given; on Windows read from the wide command
// line, since `argv` there is in the system's code page (UTF-8 only where
// the system honours the program's manifest).
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform
