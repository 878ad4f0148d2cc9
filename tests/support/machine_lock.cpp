#include "tests/support/machine_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Tries `probe` until it holds or `limit` has passed.
template <class Probe>
bool WaitFor(std::chrono::milliseconds limit, Probe probe) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A port belongs to a network namespace: tests run on a loopback network of
// their own (tests/support/own_network) do not wait for each other's ports.
std::string NetworkOf() {
  std::error_code error;
  std::string link = std::filesystem::read_symlink("/proc/self/ns/net", error).string();
  std::string id;
  for (char c : link) {
    if (c >= '0' && c <= '9') id += c;
  }
  return id;
}

}  // namespace

MachineLock::MachineLock(const std::string& name) {
  // In the shared temporary folder, so that every checkout of the project
  // on the machine meets the same file.
  std::string scope = name.starts_with("port-") ? "-net" + NetworkOf() : "";
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tolvane-test-" + name + scope + ".lock"))
                         .string();
  // The holder removes the file when it lets go (a port's lock is named by
  // the network, and every run of the tests has networks of its own): a
  // lock won on a file that is no longer at the path is no lock, and the
  // file at the path is tried again.
  for (;;) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
    }
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      break;
    }
    ::close(fd_);
  }
  path_ = path;
}

MachineLock::~MachineLock() {
  if (fd_ < 0) return;
  // Still held: whoever waits on this file finds it gone and takes the
  // next one.
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool WaitForFreePort(int port, std::chrono::milliseconds limit) {
  return WaitFor(limit, [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr = Loopback(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
  });
}

bool WaitForListener(int port, std::chrono::milliseconds limit) {
  return WaitFor(limit, [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
  });
}

}  // namespace testing_support
