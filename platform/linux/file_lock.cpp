#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.h"

namespace platform {
namespace {

class LockHeld : public tolvane::ErrorKind {};

}  // namespace

tolvane::Result<FileLock> TryLockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return tolvane::Fail(OsError("open " + path, errno));
  // flock belongs to the open file, which O_CLOEXEC keeps out of the
  // miners: a miner that outlives the daemon does not keep the folder.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    tolvane::Error error = OsError("lock " + path, err);
    if (err == EWOULDBLOCK) error = error.WithKind(std::make_shared<LockHeld>());
    return tolvane::Fail(std::move(error));
  }
  return FileLock(std::move(fd));
}

bool IsLockHeld(const tolvane::Error& error) { return error.Find<LockHeld>() != nullptr; }

}  // namespace platform
