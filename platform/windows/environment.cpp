#include "platform/environment.h"

#include <cstdlib>

#include "platform/vendor_tools.h"
#include "platform/windows/wide.h"

namespace platform {

std::optional<std::string> Getenv(const std::string& name) {
  // The wide environment: the narrow one is in the system's code page.
  const wchar_t* value = ::_wgetenv(windows::Widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return windows::Narrow(value);
}

// On Windows the variables themselves say it all: unset, there is no such
// folder.
std::optional<std::string> ProgramFilesFolder(const EnvLookup& env) { return env("ProgramFiles"); }

std::optional<std::string> NvidiaToolFolder(const EnvLookup& env) {
  auto programs = ProgramFilesFolder(env);
  if (!programs || programs->empty()) return std::nullopt;
  return *programs + "\\NVIDIA Corporation\\NVSMI";
}

std::optional<std::string> AppDataFolder(const EnvLookup& env) { return env("AppData"); }

}  // namespace platform
