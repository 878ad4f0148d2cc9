#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// Looks up one environment variable: none when unset, "" when set empty.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> Getenv(const std::string& name);

// The folder programs are installed under, as the variable `ProgramFiles`
// names it. Where the variable is not set, the system's program prefix
// "/usr/" stands in, so that an installed daemon counts as installed while
// one run from a build folder does not.
std::optional<std::string> ProgramFilesFolder(const EnvLookup& env = Getenv);

// The user's folder for application data, as the variable `AppData` names
// it. Where it is not set, the user's data folder stands in: $XDG_DATA_HOME
// when that is an absolute path, else $HOME/.local/share, else the home
// folder of the user database's entry + "/.local/share"; none when no home
// folder is known either.
std::optional<std::string> AppDataFolder(const EnvLookup& env = Getenv);

}  // namespace platform
