#include "platform/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal the daemon runs in was closed: as good as Ctrl-C.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void HoldStopRequests() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<std::string> WaitForStopRequest(std::chrono::milliseconds timeout) {
  const sigset_t set = StopSignals();
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0) left = {};
    const timespec wait{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                        .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
    int signal = ::sigtimedwait(&set, nullptr, &wait);
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGHUP) return "SIGHUP";
    // Interrupted by another signal: wait for what is left.
    if (signal < 0 && errno != EINTR) return std::nullopt;
  }
}

// A service manager that sends SIGTERM waits its own, configurable time and
// then sends SIGKILL: nothing is known to shorten the daemon's stop for.
std::optional<std::chrono::milliseconds> SystemEndsProcessAfter(std::string_view) {
  return std::nullopt;
}

}  // namespace platform
