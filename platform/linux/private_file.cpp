#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace platform {

tolvane::Status KeepPrivate(const std::string& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (create) flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.Valid()) {
    if (!create && errno == ENOENT) return {};
    return tolvane::Fail(OsError("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return tolvane::Fail(OsError("stat " + path, errno));
  // Files of other users, and what is not a plain file, are not ours to
  // change.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::fchmod(fd.Get(), st.st_mode & 0700) != 0) {
    return tolvane::Fail(OsError("chmod " + path, errno));
  }
  return {};
}

}  // namespace platform
