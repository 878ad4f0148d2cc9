/*
 * Asks Windows itself for the running program's path and arguments, and hands both on as narrow
 * text.
 */
#include "platform/executable.h"

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <vector>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {

tolvane::Result<std::string> ExecutablePath() {
  // A full buffer may hold a cut path: grow it and ask again.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return tolvane::Fail(OsError("GetModuleFileNameW", static_cast<int>(GetLastError())));
    // A cut path returns the full buffer size, so only a smaller n is complete: 260 of 260 retries
    // with 520.
    if (n < buffer.size()) return windows::Narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFileName(const std::string& base) { return base + ".exe"; }

std::vector<std::string> ProgramArguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  // Starts at 1 to leave out the program's name; a failed split gives an empty list.
  for (int i = 1; i < count; ++i) arguments.push_back(windows::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace platform
