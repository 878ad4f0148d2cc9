// Stop requests on Windows. Ctrl-C and Ctrl-Break come as console control
// events, and so does the closing of the console window. The end of the
// user's session or of the system does not reach a console program that
// loads user32 (as the daemon does, through shell32, WinHTTP and crypt32)
// as a console event: it comes as WM_QUERYENDSESSION and WM_ENDSESSION to
// the program's top-level windows, so the daemon keeps a hidden one. The
// system runs the console handler on a thread of its own, and the window
// lives on a thread of its own; both hand the event to WaitForStopRequest.
//
// After a console close, and once a program has answered WM_ENDSESSION,
// Windows ends the process within about 5 seconds. So these events are
// held (the system waits while they are) until the daemon's stop, its
// miners first, has ended the process, but no longer than that time.
#include "platform/signals.h"

#include "common/log.h"

#include <windows.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
namespace {

// What Windows gives a process after those events before it ends it.
constexpr auto kSystemGrace = std::chrono::milliseconds(5000);
// Within that time, with room for the process to end.
constexpr auto kEndingHold = kSystemGrace - std::chrono::milliseconds(500);
constexpr wchar_t kWindowClass[] = L"TolvanedSessionEnd";
constexpr char kLogoff[] = "WM_ENDSESSION (logoff)";
constexpr char kShutdown[] = "WM_ENDSESSION (shutdown)";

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
void HoldWhileTheDaemonStops() { std::this_thread::sleep_for(kEndingHold); }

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

LRESULT CALLBACK OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Nothing here is the user's to decide on: the session may end. The
      // stop waits for WM_ENDSESSION, as another program may still cancel.
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        Request((lparam & ENDSESSION_LOGOFF) != 0 ? kLogoff : kShutdown);
        // The system may end the process as soon as this returns.
        HoldWhileTheDaemonStops();
      }
      return 0;
    case WM_CLOSE:
      // Only the daemon's own end ends its window.
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void NoWindow(const char* call) {
  tolvane::log::Printf(
      "logoff and shutdown will not stop the daemon in order: {} failed with error {}", call,
      GetLastError());
}

// The hidden top-level window that the session's end is sent to, and its
// message loop, for the life of the process. Without a window (a process
// with no desktop to make one on) only the console events stop the daemon.
void RunSessionWindow() {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = OnWindowMessage;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = kWindowClass;
  if (RegisterClassExW(&type) == 0) return NoWindow("RegisterClassExW");
  // Not a message-only window: those get no broadcast such as the
  // session's end. Without WS_VISIBLE it stays hidden, off the taskbar.
  HWND window = CreateWindowExW(0, kWindowClass, L"tolvaned", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, type.hInstance, nullptr);
  if (window == nullptr) return NoWindow("CreateWindowExW");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA on
// Windows; nothing ends the process.
void IgnoreBrokenPipes() {}

void HoldStopRequests() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    SetConsoleCtrlHandler(OnControl, TRUE);
    std::thread(RunSessionWindow).detach();
  });
}

std::optional<std::string> WaitForStopRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  if (!arrived.wait_for(lock, timeout, [] { return !pending.empty(); })) return std::nullopt;
  std::string name = std::move(pending.front());
  pending.pop_front();
  return name;
}

std::optional<std::chrono::milliseconds> SystemEndsProcessAfter(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kEnding = {
      "CTRL_CLOSE_EVENT", "CTRL_LOGOFF_EVENT", "CTRL_SHUTDOWN_EVENT", kLogoff, kShutdown};
  for (std::string_view ending : kEnding) {
    if (name == ending) return kSystemGrace;
  }
  return std::nullopt;
}

}  // namespace platform
