/*
 * Decides by a text prefix test on its path whether the running program counts as installed, and
 * if so moves the process into a folder below the user's application data. EnterWorkingFolder
 * gathers the paths, and WorkingFolderFor computes the target from them as text. A program outside
 * the prefix stays in the folder it was started in.
 */
#include "platform/working_folder.h"

#include <filesystem>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/path_text.h"

namespace platform {

std::optional<std::string> WorkingFolderFor(std::string_view executable_path,
                                            std::optional<std::string_view> program_files,
                                            std::optional<std::string_view> app_data) {
  // With "/usr/" as prefix, "/usr/bin/x" passes and "/home/u/build/x" gives none. An absent prefix
  // becomes the empty text, which every path starts with.
  std::string_view prefix = program_files.value_or(std::string_view());
  if (!executable_path.starts_with(prefix)) return std::nullopt;

  std::string_view base = app_data.value_or(std::string_view());
  const std::filesystem::path name = PathFromText(kWorkingFolderName);
  // Without a base the name stands alone, so the result is relative to the current directory.
  std::filesystem::path joined = (base.empty() ? name : PathFromText(base) / name).lexically_normal();
  // lexically_normal keeps a trailing separator ("a/Tolvane/.." gives "a/");
  // a folder name reads the same without it. A root ("/", "C:\") stays.
  while (joined.has_relative_path() && !joined.has_filename()) joined = joined.parent_path();
  if (joined.empty()) return std::string(1, '.');
  return TextFromPath(joined);
}

tolvane::Status EnterWorkingFolder() {
  auto executable = ExecutablePath();
  if (!executable) {
    return tolvane::Fail(tolvane::Error::Wrap("failed to get executable path", executable.error()));
  }
  std::optional<std::string> program_files = ProgramFilesFolder();
  std::optional<std::string> app_data = AppDataFolder();
  std::optional<std::string> folder = WorkingFolderFor(
      *executable, program_files ? std::optional<std::string_view>(*program_files) : std::nullopt,
      app_data ? std::optional<std::string_view>(*app_data) : std::nullopt);
  // No folder means not installed, which is success and not an error.
  if (!folder) return {};
  if (auto changed = ChangeDirectory(*folder); !changed) {
    return tolvane::Fail(tolvane::Error::Wrap("failed to change directory", changed.error()));
  }
  return {};
}

}  // namespace platform
