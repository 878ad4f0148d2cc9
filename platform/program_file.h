#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace platform {

// The system's folder for temporary files, as the OS names it.
std::string TempFolder();

// A program file being written before it is run (the downloaded installer).
class ProgramFile {
 public:
  // Creates `path`, or empties the daemon's own file of that name, for
  // writing; the daemon's user alone may read, write and run it. A symbolic
  // link, something other than a plain file, or a file of another user at
  // `path` is refused untouched: in a folder shared with other users nobody
  // else may choose or swap the program that the daemon runs.
  static tolvane::Result<ProgramFile> Create(const std::string& path);

  tolvane::Status Write(std::string_view bytes);
  tolvane::Status Close();

 private:
  ProgramFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

}  // namespace platform
