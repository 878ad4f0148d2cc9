#include "platform/windows/shell_start.h"

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include "platform/command_line.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform::windows {

tolvane::Result<int> StartThroughShell(const std::string& program,
                                       const std::vector<std::string>& args) {
  const std::wstring file = Widen(program);
  const std::wstring parameters = Widen(WindowsCommandLine(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle, for its pid; the start done before the call
  // returns. No SEE_MASK_FLAG_NO_UI: the consent prompt must be able to
  // show.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    return tolvane::Fail(OsError("fork/exec " + program, static_cast<int>(GetLastError())));
  }
  int pid = 0;
  if (info.hProcess != nullptr) {
    pid = static_cast<int>(GetProcessId(info.hProcess));
    CloseHandle(info.hProcess);
  }
  return pid;
}

}  // namespace platform::windows
