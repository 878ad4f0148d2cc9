#include "platform/unique_fd.h"

#include <io.h>

namespace platform {

// On Windows a descriptor of the C runtime, which owns the system handle
// beneath it and closes that with it.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

}  // namespace platform
