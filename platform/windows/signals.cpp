// Stop requests on Windows come as console control events: Ctrl-C and
// Ctrl-Break from the console, the closing of the console window, and the
// end of the user's session or of the system. The system runs the handler
// on a thread of its own; it hands the event to WaitForStopRequest.
#include "platform/signals.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex mutex;
std::condition_variable arrived;
std::deque<std::string> pending;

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
  {
    std::lock_guard lock(mutex);
    pending.emplace_back(name);
  }
  arrived.notify_all();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // After the other events the system ends the process as soon as the
  // handler returns (or after its own grace time): holding it here gives
  // the daemon that time to stop its miners and close its store. The
  // daemon's own stop ends the process before this does.
  Sleep(30000);
  return TRUE;
}

}  // namespace

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA on
// Windows; nothing ends the process.
void IgnoreBrokenPipes() {}

void HoldStopRequests() {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(OnControl, TRUE); });
}

std::optional<std::string> WaitForStopRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  if (!arrived.wait_for(lock, timeout, [] { return !pending.empty(); })) return std::nullopt;
  std::string name = std::move(pending.front());
  pending.pop_front();
  return name;
}

}  // namespace platform
