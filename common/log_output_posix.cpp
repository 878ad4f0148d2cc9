// Standard error without waiting, on Linux.
//
// O_NONBLOCK belongs to an open file description, which fd 2 shares with
// the shell that started the daemon (a terminal's one description serves
// the shell's input and output alike) and with every child that inherits
// it: setting it on fd 2 would hand EAGAIN to programs that never asked
// for it. So a pipe or a terminal is opened afresh through /proc, which
// gives a description of the daemon's own (close-on-exec) on the same
// pipe or terminal, and only that one is non-blocking. A socket (a
// service manager's journal) takes send() with MSG_DONTWAIT, which leaves
// the description alone. A regular file has no reader to wait for and is
// written as it is. Where the fresh open fails (no /proc, a pipe of
// another user), a zero-time poll() comes before each piece of at most
// PIPE_BUF bytes: a pipe that polls writable takes that much at once.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/log_output.h"

namespace tolvane::log::output {
namespace {

enum class Way { kPlain, kOwnDescription, kSocket, kPolled };

// What standard error is now; rebuilt when fd 2 comes to name another
// file. Used under the logger's lock only.
struct Target {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  Way way = Way::kPlain;
  int fd = -1;  // the description of our own (kOwnDescription)
};

Target& Current() {
  static Target target;
  return target;
}

void Refresh(Target& target) {
  struct stat st {};
  const bool named = ::fstat(STDERR_FILENO, &st) == 0;
  if (named && target.known && target.device == st.st_dev && target.inode == st.st_ino) return;
  if (target.fd >= 0) ::close(target.fd);
  if (!named) {
    // Closed: the poll finds nothing to write to.
    target = Target{.way = Way::kPolled};
    return;
  }
  target = Target{.device = st.st_dev, .inode = st.st_ino, .known = true};
  if (S_ISSOCK(st.st_mode)) {
    target.way = Way::kSocket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    target.fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    target.way = target.fd >= 0 ? Way::kOwnDescription : Way::kPolled;
  }
}

ssize_t WriteOnce(int fd, const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

size_t WritePolled(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd ready{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) break;
    const size_t piece = std::min<size_t>(text.size() - done, PIPE_BUF);
    ssize_t n = WriteOnce(STDERR_FILENO, text.data() + done, piece);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

const std::string_view kLineEnd = "\n";

// A terminal on Linux holds output only while the user asks it to (Ctrl-S),
// and the non-blocking description then drops lines instead of waiting.
void KeepConsoleFlowing() {}

size_t WriteNow(std::string_view text) {
  Target& target = Current();
  Refresh(target);
  ssize_t n = -1;
  switch (target.way) {
    case Way::kPlain:
      n = WriteOnce(STDERR_FILENO, text.data(), text.size());
      break;
    case Way::kOwnDescription:
      n = WriteOnce(target.fd, text.data(), text.size());
      break;
    case Way::kSocket:
      do {
        n = ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      break;
    case Way::kPolled:
      return WritePolled(text);
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace tolvane::log::output
