// Stop requests on Windows come as console control events: Ctrl-C and
// Ctrl-Break from the console, the closing of the console window, and the
// end of the user's session or of the system (which reach a console
// program that loads user32 only as window messages, not handled here
// yet). The system runs the handler on a thread of its own; it hands the
// event to WaitForStopRequest.
//
// After a console close Windows ends the process within about 5 seconds.
// So the event is held (the system waits while it is) until the daemon's
// stop, its miners first, has ended the process, but no longer than that
// time; what the stop has not done by then, the kill-on-close job does: it
// ends the miners with the process.
#include "platform/signals.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace platform {
namespace {

// Within Windows' 5 seconds, with room for the process to end.
constexpr DWORD kEndingHoldMillis = 4500;

std::mutex mutex;
std::condition_variable arrived;
std::deque<std::string> pending;

void Request(std::string name) {
  {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(name));
  }
  arrived.notify_all();
}

// The daemon ends the process once its stop is done, which ends this wait.
void HoldWhileTheDaemonStops() { Sleep(kEndingHoldMillis); }

const char* NameOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
  }
  return nullptr;
}

BOOL WINAPI OnControl(DWORD event) {
  const char* name = NameOf(event);
  if (name == nullptr) return FALSE;
  Request(name);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends when this returns.
  HoldWhileTheDaemonStops();
  return TRUE;
}

}  // namespace

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA on
// Windows; nothing ends the process.
void IgnoreBrokenPipes() {}

void HoldStopRequests() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    SetConsoleCtrlHandler(OnControl, TRUE);
  });
}

std::optional<std::string> WaitForStopRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  if (!arrived.wait_for(lock, timeout, [] { return !pending.empty(); })) return std::nullopt;
  std::string name = std::move(pending.front());
  pending.pop_front();
  return name;
}

}  // namespace platform
