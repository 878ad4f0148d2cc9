#include "platform/signals.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#ifndef _WIN32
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
  // Ctrl-C waits for the daemon's stop, however long it takes.
  EXPECT_EQ(platform::SystemEndsProcessAfter("CTRL_C_EVENT"), std::nullopt);
}

// The end of the session reaches a program that loads user32 only as window
// messages to its top-level windows: the hidden window turns them into a
// stop request that says the system ends the process 5 s later. A session
// end that another program cancelled stops nothing.
TEST(StopRequestTest, TheSessionsEndBecomesAStopRequestWithTheSystemsTime) {
  for (const auto& [how, expected] :
       {std::pair{"logoff", "1|WM_ENDSESSION (logoff)|5000"},
        std::pair{"shutdown", "1|WM_ENDSESSION (shutdown)|5000"},
        std::pair{"cancelled", "1|none|none"}}) {
    platform::StartOptions options;
    options.program = SPAWN_HELPER;
    options.args = {"session-end", how};
    auto seen = platform::RunForOutput(options);
    ASSERT_TRUE(seen.has_value()) << how << ": " << seen.error().Message();
    EXPECT_EQ(*seen, expected) << how;
  }
}

#else
// SIGINT, SIGTERM and SIGHUP (a closed terminal) wait, held back, until they
// are asked for, one by one.
TEST(StopRequestTest, StopSignalsBecomeStopRequests) {
  platform::HoldStopRequests();
  EXPECT_EQ(platform::WaitForStopRequest(10ms), std::nullopt);
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    EXPECT_EQ(platform::WaitForStopRequest(5s), std::optional<std::string>(name));
  }
  EXPECT_EQ(platform::WaitForStopRequest(10ms), std::nullopt);
  EXPECT_EQ(platform::SystemEndsProcessAfter("SIGTERM"), std::nullopt);
}
#endif

}  // namespace
