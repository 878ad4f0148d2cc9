#pragma once

#include <string>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace platform {

// An exclusive lock on one file, held while this object lives. The OS drops
// it when the process ends, however it ends, so a crashed holder never
// leaves it behind. Child processes do not inherit it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  bool Held() const { return fd_.Valid(); }

 private:
  friend tolvane::Result<FileLock> TryLockFile(const std::string& path);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock on `path` without waiting; the file is created (mode 0600,
// empty) when missing. When another process holds the lock the error
// answers true to IsLockHeld.
tolvane::Result<FileLock> TryLockFile(const std::string& path);

bool IsLockHeld(const tolvane::Error& error);

}  // namespace platform
