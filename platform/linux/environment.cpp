#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/vendor_tools.h"

namespace platform {
namespace {

constexpr const char* kProgramPrefix = "/usr/";

std::optional<std::string> HomeOfUser() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> ProgramFilesFolder(const EnvLookup& env) {
  // Set but empty is kept as it is: an empty prefix matches every path,
  // which is the rule for that case.
  if (auto value = env("ProgramFiles")) return value;
  return std::string(kProgramPrefix);
}

std::optional<std::string> NvidiaToolFolder(const EnvLookup&) { return std::nullopt; }

std::optional<std::string> AppDataFolder(const EnvLookup& env) {
  if (auto value = env("AppData")) return value;
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return xdg;
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = HomeOfUser();
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

}  // namespace platform
