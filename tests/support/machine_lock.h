#pragma once

#include <chrono>
#include <string>

namespace testing_support {

// Held by one test process of the machine at a time, whatever build folder
// it runs from: for tests that need a fixed resource, such as the API port
// of the processor miner. Waits for its turn, and leaves no file behind.
class MachineLock {
 public:
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
  std::string path_;
};

// Whether nothing listens on the loopback TCP port now, after waiting up to
// `limit` for it to come free.
bool WaitForFreePort(int port, std::chrono::milliseconds limit);

// Whether something accepts connections on the loopback TCP port, after
// waiting up to `limit` for it.
bool WaitForListener(int port, std::chrono::milliseconds limit);

}  // namespace testing_support
