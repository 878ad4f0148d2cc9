#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fakes {

// The login manager's sleep lock, on a system bus of its own: a Unix socket
// that speaks just enough of the bus protocol for one client to say Hello
// and call org.freedesktop.login1.Manager.Inhibit. Point the daemon at it
// with DBUS_SYSTEM_BUS_ADDRESS=Address().
//
// Granted, the request gets the write end of a pipe as its lock descriptor;
// the lock counts as held while any process keeps that descriptor open.
class FakeSleepManager {
 public:
  enum class Answer { kGrant, kRefuse };
  // The error name a refusal answers with.
  static constexpr char kRefusal[] = "org.freedesktop.DBus.Error.AccessDenied";

  explicit FakeSleepManager(Answer answer = Answer::kGrant);
  ~FakeSleepManager();
  FakeSleepManager(const FakeSleepManager&) = delete;
  FakeSleepManager& operator=(const FakeSleepManager&) = delete;

  // "unix:path=<socket>".
  std::string Address() const;

  struct Inhibition {
    std::string what, who, why, mode;
    bool operator==(const Inhibition&) const = default;
  };
  // The Inhibit calls received, once there are `count` of them or after
  // `timeout`.
  std::vector<Inhibition> WaitForInhibitions(size_t count, std::chrono::milliseconds timeout);

  // Whether a granted lock is still held by someone; false before any.
  bool LockHeld();
  // Waits until every holder has let the lock go; true when it has.
  bool WaitForRelease(std::chrono::milliseconds timeout);

 private:
  void Serve();
  void Converse(int fd);

  Answer answer_;
  testing_support::TempDir dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  // Read end of the pipe whose write end went out as the lock.
  int lock_read_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Inhibition> inhibitions_;
  std::thread thread_;
};

}  // namespace fakes
