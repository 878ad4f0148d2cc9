/*
 * Starts a program with fork and execv and collects its standard error through a pipe that a
 * separate thread reads. Read hands each chunk to Take until the pipe ends or stop_reading_ is
 * set, then calls EndOfOutput. Wait polls for the exit, stores the status and joins that thread,
 * so no further lines arrive once it has returned a status.
 */
#include "tests/support/child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

Child::Child(const std::string& path, const std::string& cwd,
             const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Standard error becomes the pipe's write end; both original descriptors are then surplus in
    // the child.
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end too, read would never report the end of the output.
  close(pipe_fds[1]);
  reader_ = std::thread([this, fd = pipe_fds[0]] { Read(fd); });
}

Child::~Child() {
  // A negative status_ means the child has not been reaped, so pid_ still belongs to it.
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void Child::Read(int fd) {
  std::string pending;
  char buffer[4096];
  while (!stop_reading_) {
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Looks at the flag every few milliseconds while the child is quiet.
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int polled = poll(&ready, 1, 20);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    Take(pending, buffer, static_cast<size_t>(n));
  }
  close(fd);
  EndOfOutput(pending);
}


void Child::Signal(int signal) { kill(pid_, signal); }

int Child::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // What the pipe holds is read to its end.
      stalled_ = false;
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<char> ProcessState(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may hold anything; the state follows the last
  // closing one.
  size_t at = text.rfind(')');
  // In "12 (a) S" the parenthesis is at 5 and the state at 7. A missing file leaves the text empty
  // and gives nullopt.
  if (at == std::string::npos || at + 2 >= text.size()) return std::nullopt;
  return text[at + 2];
}

}  // namespace testing_support
