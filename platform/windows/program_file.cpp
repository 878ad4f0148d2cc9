#include "platform/program_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {

std::string TempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring folder(buffer, n);
  // The system gives it with a trailing separator.
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return windows::Narrow(folder);
}

tolvane::Result<ProgramFile> ProgramFile::Create(const std::string& path) {
  const std::string context = "open " + path;
  // Opened without following a link, not truncated on opening: a file that
  // turns out not to be ours stays as it was. The folder is the user's own
  // temporary folder, which others cannot write to.
  HANDLE handle = CreateFileW(windows::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return tolvane::Fail(OsError(context, static_cast<int>(GetLastError())));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return tolvane::Fail(OsError(context, ERROR_ACCESS_DENIED));
  }
  if (!SetEndOfFile(handle)) {
    DWORD err = GetLastError();
    CloseHandle(handle);
    return tolvane::Fail(OsError(context, static_cast<int>(err)));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return tolvane::Fail(OsError(context, ERROR_TOO_MANY_OPEN_FILES));
  }
  return ProgramFile(UniqueFd(fd), path);
}

tolvane::Status ProgramFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1 << 30));
    int n = ::_write(fd_.Get(), bytes.data(), chunk);
    if (n < 0) return tolvane::Fail(OsError("write " + path_, static_cast<int>(GetLastError())));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

tolvane::Status ProgramFile::Close() {
  int fd = fd_.Release();
  if (fd >= 0 && ::_close(fd) != 0) {
    return tolvane::Fail(OsError("close " + path_, static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace platform
