#include "platform/file_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <memory>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

class LockHeld : public tolvane::ErrorKind {};

}  // namespace

tolvane::Result<FileLock> TryLockFile(const std::string& path) {
  // Not inheritable: a miner that outlives the daemon does not keep the
  // folder. Others may open the file; only the lock is exclusive.
  HANDLE handle = CreateFileW(windows::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return tolvane::Fail(OsError("open " + path, static_cast<int>(GetLastError())));
  }
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole)) {
    DWORD err = GetLastError();
    CloseHandle(handle);
    tolvane::Error error = OsError("lock " + path, static_cast<int>(err));
    if (err == ERROR_LOCK_VIOLATION) error = error.WithKind(std::make_shared<LockHeld>());
    return tolvane::Fail(std::move(error));
  }
  // The runtime's descriptor owns the handle from here on; closing it ends
  // the lock, and so does the end of the process.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR);
  if (fd < 0) {
    CloseHandle(handle);
    return tolvane::Fail(OsError("open " + path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return FileLock(UniqueFd(fd));
}

bool IsLockHeld(const tolvane::Error& error) { return error.Find<LockHeld>() != nullptr; }

}  // namespace platform
