#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace platform {

tolvane::Result<std::string> ExecutablePath() {
  // readlink does not say whether the buffer was large enough, only how much
  // it filled; a full buffer may mean a cut path, so grow and try again.
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return tolvane::Fail(OsError("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFileName(const std::string& base) { return base; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace platform
