#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Name of the daemon's folder inside the user's application data folder.
inline constexpr std::string_view kWorkingFolderName = "Tolvane";

// Where an installed daemon works. When `executable_path` begins with
// `program_files` (byte for byte, case-sensitive; an unset or empty value
// is a prefix of every path) the answer is the folder "Tolvane" inside
// `app_data`, joined with "/" and cleaned ("Tolvane" alone, relative, when
// `app_data` is unset or empty). Otherwise none: the daemon stays in the
// folder it was started in.
std::optional<std::string> WorkingFolderFor(std::string_view executable_path,
                                            std::optional<std::string_view> program_files,
                                            std::optional<std::string_view> app_data);

// Makes `path` the process's working folder; the folder is not created.
// Error: "chdir <path>: <reason>" with the OS error code.
tolvane::Status ChangeDirectory(const std::string& path);

// The start's move into its working folder: resolves the executable path
// ("failed to get executable path: %w"), reads ProgramFilesFolder and
// AppDataFolder, and changes into WorkingFolderFor's answer when there is
// one ("failed to change directory: %w").
tolvane::Status EnterWorkingFolder();

}  // namespace platform
