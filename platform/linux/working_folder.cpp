/*
 * Changes the working folder of the whole process, so relative paths in every thread follow.
 */
#include "platform/working_folder.h"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace platform {

tolvane::Status ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return tolvane::Fail(OsError("chdir " + path, errno));
  return {};
}

}  // namespace platform
