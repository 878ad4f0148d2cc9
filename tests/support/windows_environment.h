#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// This process's environment with `env` laid over it (an empty value
// removes the variable), as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: sorted by name without regard to case. Windows
// only.
std::wstring WindowsEnvironmentBlock(const std::map<std::string, std::string>& env);

// Starts the test program `path` with `args`, `env` laid over this
// process's environment, in `cwd` (empty: this process's folder), without a
// window, its standard streams the three inheritable handles given. False,
// with the system's error left for GetLastError, when it could not start.
bool StartWindowsProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         HANDLE input, HANDLE output, HANDLE error, PROCESS_INFORMATION& started);

}  // namespace testing_support
