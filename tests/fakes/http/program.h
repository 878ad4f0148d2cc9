#pragma once

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>

// What the programs of the fakes share.

namespace fakes {

// Writes `line` and a line end to standard output at once, from any thread,
// so that a reader gets whole lines.
inline void PrintLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << "\n";
  std::cout.flush();
}

// The signals that end a fake's program (SIGINT, SIGTERM), taken
// synchronously. Made before the program starts any thread, it blocks them
// there and in every thread started later, so that only Wait sees them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  // Returns once one of them has arrived.
  void Wait() const {
    int received = 0;
    sigwait(&set_, &received);
  }

 private:
  sigset_t set_;
};

}  // namespace fakes
