#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace platform::windows {

// Starts `program` through the shell (ShellExecuteExW), as the user's own
// double-click would: a program whose manifest asks for administrator
// rights goes through the consent prompt, which CreateProcessW cannot show
// (it fails with ERROR_ELEVATION_REQUIRED). `args` follow the program's
// name; the program's first argument is its own path. The system's
// elevation service makes an elevated program: it is no child of the
// daemon and in no job of the daemon's. Returns its pid (0 when the system
// does not tell it). A user who refuses the prompt fails it with
// ERROR_CANCELLED; any failure reads "fork/exec <program>: <reason>".
tolvane::Result<int> StartThroughShell(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace platform::windows
