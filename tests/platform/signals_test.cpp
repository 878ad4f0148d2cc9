#include "platform/signals.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/temp_dir.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The console's control events reach the stop request one by one, named,
// and leave the process running. The helper sends Ctrl-C to a console of
// its own: the test's process has none under Wine. Ctrl-Break (which Wine
// does not deliver to a process group) and the events of a closed console
// window, a logoff or a shutdown cannot be made there.
TEST(StopRequestTest, ConsoleEventsBecomeStopRequests) {
  platform::StartOptions options;
  options.program = SPAWN_HELPER;
  options.args = {"stop-requests"};
  auto seen = platform::RunForOutput(options);
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_EQ(*seen, "CTRL_C_EVENT|CTRL_C_EVENT|none");
}

// The daemon's hidden window, found by its class and process.
HWND SessionWindowOf(int pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{static_cast<DWORD>(pid), nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        wchar_t name[64] = {};
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == search->pid && GetClassNameW(window, name, 64) > 0 &&
            std::wstring(name) == L"TolvanedSessionEnd") {
          search->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string Contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A logoff or a shutdown reaches a program with windows only as
// WM_QUERYENDSESSION and WM_ENDSESSION (the console's events do not come):
// the session's end is allowed, becomes a stop request, and is held while
// the stop runs, but not past the 5 seconds Windows waits. The messages
// are sent here as the system sends them at the end of a session.
TEST(StopRequestTest, TheSessionsEndIsAStopRequestHeldNoLongerThanWindowsWaits) {
  struct Case {
    const char* name;
    LPARAM how;
    const char* stop_ms;
    std::string seen;
  };
  const Case cases[] = {
      {"logoff", ENDSESSION_LOGOFF, "200", "logoff (WM_ENDSESSION)|stopped"},
      {"shutdown", 0, "200", "shutdown (WM_ENDSESSION)|stopped"},
      {"a stop that takes too long", ENDSESSION_LOGOFF, "60000", "logoff (WM_ENDSESSION)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string seen = dir.File("seen");
    platform::StartOptions options;
    options.program = SPAWN_HELPER;
    options.args = {"session-end", seen, c.stop_ms};
    auto helper = platform::StartOwnedProcess(options);
    ASSERT_TRUE(helper.has_value()) << helper.error().Message();
    HWND window = nullptr;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         window == nullptr && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      window = SessionWindowOf(helper->Pid());
    }
    ASSERT_NE(window, nullptr) << "no session window";

    DWORD_PTR allowed = 0;
    ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, c.how, SMTO_NORMAL, 10000,
                                  &allowed),
              0);
    EXPECT_EQ(allowed, static_cast<DWORD_PTR>(TRUE));
    const auto sent = std::chrono::steady_clock::now();
    DWORD_PTR ignored = 0;
    // Returns when the window has answered, or when the helper has ended.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, c.how, SMTO_NORMAL, 30000, &ignored);
    const auto held = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(held, 5s);
    EXPECT_EQ(Contents(seen), c.seen);
    (void)helper->Terminate();
  }
}
#else
// SIGINT and SIGTERM wait, held back, until they are asked for, one by one.
TEST(StopRequestTest, StopSignalsBecomeStopRequests) {
  platform::HoldStopRequests();
  EXPECT_EQ(platform::WaitForStopRequest(10ms), std::nullopt);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(platform::WaitForStopRequest(5s), std::optional<std::string>("SIGTERM"));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(platform::WaitForStopRequest(5s), std::optional<std::string>("SIGINT"));
  EXPECT_EQ(platform::WaitForStopRequest(10ms), std::nullopt);
}
#endif

}  // namespace
