#include "platform/os_error.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace platform {

// `err` is a system error code (GetLastError); its text is the system's own,
// in English where the system has it.
tolvane::Error OsError(std::string_view context, int err) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string reason;
  if (length > 0) {
    reason = windows::Narrow(std::wstring_view(buffer, length));
    LocalFree(buffer);
  }
  // The system's texts end with a full stop and a line end.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(err);
  std::string text(context);
  text += ": ";
  text += reason;
  return tolvane::Error(std::move(text)).WithCode(err);
}

}  // namespace platform
