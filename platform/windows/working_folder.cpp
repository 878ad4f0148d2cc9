/*
 * Moves the process to another working folder, given in UTF-8; a refusal by the system becomes an
 * error naming that folder.
 */
#include "platform/working_folder.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {

tolvane::Status ChangeDirectory(const std::string& path) {
  if (!SetCurrentDirectoryW(windows::Widen(path).c_str())) {
    return tolvane::Fail(OsError("chdir " + path, static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace platform
