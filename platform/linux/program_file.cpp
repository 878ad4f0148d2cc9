/*
 * Fills a program file that its owner may run. Create opens or makes it and empties it only after
 * the checks, Write adds bytes through the same descriptor, and Close reports an error the system
 * held back until then.
 */
#include "platform/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os_error.h"

namespace platform {

std::string TempFolder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : folder.string();
}

tolvane::Result<ProgramFile> ProgramFile::Create(const std::string& path) {
  const std::string context = "open " + path;
  // Not truncated on opening: a file that turns out not to be ours stays as
  // it was.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700));
  if (!fd.Valid()) return tolvane::Fail(OsError(context, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return tolvane::Fail(OsError(context, errno));
  // Asked of the open descriptor, not the path, so a file swapped in under that name cannot pass
  // for this one.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return tolvane::Fail(OsError(context, EPERM));
  }
  if (::ftruncate(fd.Get(), 0) != 0) return tolvane::Fail(OsError(context, errno));
  // The umask may narrow the mode given to open, and an existing file keeps its old one.
  if (::fchmod(fd.Get(), 0700) != 0) return tolvane::Fail(OsError(context, errno));
  return ProgramFile(std::move(fd), path);
}

tolvane::Status ProgramFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tolvane::Fail(OsError("write " + path_, errno));
    }
    // A write may be short: 3 of 10 bytes taken leaves 7 for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

tolvane::Status ProgramFile::Close() {
  // Given up first, so that a failed close is not tried again.
  int fd = fd_.Release();
  if (fd >= 0 && ::close(fd) != 0) return tolvane::Fail(OsError("close " + path_, errno));
  return {};
}

}  // namespace platform
