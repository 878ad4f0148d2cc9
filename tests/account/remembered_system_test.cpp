// The machine's identity as the daemon asks for it: the shell (on Windows
// PowerShell, a large part of a second of processor time per run) runs at
// the start and then at most hourly, and for the culture once.
#include "daemon/account/remembered_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/account/computer.h"
#include "daemon/account/locale.h"
#include "platform/powershell_system_info.h"
#include "tests/support/log_capture.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// A shell that answers the daemon's questions from memory and counts its
// runs; `failing` makes every run fail.
struct CountingShell {
  int runs = 0;
  bool failing = false;
  std::string board = "Board Co";

  tolvane::Result<std::string> Run(const std::vector<std::string>& args) {
    ++runs;
    if (failing) return tolvane::Fail("exit status 1");
    const std::map<std::string_view, std::string> answers = {
        {platform::kComputerSystemCommand, R"({"Manufacturer": "Tolvane Labs"})"},
        {platform::kComputerSystemProductCommand, R"({"UUID": "4c4c4544"})"},
        {platform::kBaseBoardCommand, R"({"Manufacturer": ")" + board + R"("})"},
        {platform::kNetAdaptersCommand, R"([{"Name": "Ethernet", "PermanentAddress": "0011AABBCCDD"}])"},
        {platform::kCultureCommand, "de-DE\r\n"},
    };
    for (const auto& [command, answer] : answers) {
      if (args == platform::PowerShellArguments(command)) return answer;
    }
    return tolvane::Fail("not a question of the daemon");
  }
};

class RememberedSystemTest : public testing::Test {
 protected:
  std::shared_ptr<const platform::SystemInfo> system_ = account::RememberedSystemInfo(
      platform::NewPowerShellSystemInfo(
          [this](const std::vector<std::string>& args) { return shell_.Run(args); },
          [] { return tolvane::Result<std::string>("rig-01"); }),
      [this] { return now_; });

  // What one pass asks of the system for the computer row.
  tolvane::Status Pass() {
    auto computer = account::SystemComputer(*system_);
    if (!computer) return tolvane::Fail(computer.error());
    auto cards = account::SystemNetworkCards(*system_);
    if (!cards) return tolvane::Fail(cards.error());
    board_ = computer->MotherboardManufacturer;
    return {};
  }

  CountingShell shell_;
  int64_t now_ = 1'700'000'000'000;
  std::string board_;
};

// The passes come every 5 seconds, and the web interface asks for its
// language with every page.
TEST_F(RememberedSystemTest, TheShellRunsAtTheStartAndThenHourlyNotInEveryPass) {
  std::vector<int> runs_per_minute;
  for (int minute = 0; minute < 10; ++minute) {
    const int before = shell_.runs;
    for (int pass = 0; pass < 12; ++pass) {
      ASSERT_TRUE(Pass());
      EXPECT_EQ(account::Language(*system_), "de-DE");
      now_ += 5 * kSecond;
    }
    runs_per_minute.push_back(shell_.runs - before);
  }
  // Four questions for the identity and one for the culture at the start.
  EXPECT_THAT(runs_per_minute, ElementsAre(5, 0, 0, 0, 0, 0, 0, 0, 0, 0));

  // An hour after the first read the identity is read again, and a new
  // board name is taken; the culture stays as read.
  shell_.board = "Other Board Co";
  now_ += kHour - 10 * kMinute;
  const int before = shell_.runs;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(account::Language(*system_), "de-DE");
  EXPECT_EQ(shell_.runs - before, 4);
  EXPECT_EQ(board_, "Other Board Co");
}

TEST_F(RememberedSystemTest, ALaterFailedReadKeepsTheLastIdentityAndThePassGoesOn) {
  ASSERT_TRUE(Pass());
  shell_.failing = true;
  now_ += kHour;
  testing_support::LogCapture log;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(board_, "Board Co");
  EXPECT_THAT(log.Lines(),
              ElementsAre("failed to read the firmware texts again, keeping the last: exit "
                          "status 1",
                          "failed to read the network adapters again, keeping the last: exit "
                          "status 1"));
  // Tried again an hour later, not in the next passes.
  const int runs = shell_.runs;
  for (int pass = 0; pass < 100; ++pass) {
    now_ += 5 * kSecond;
    ASSERT_TRUE(Pass());
  }
  EXPECT_EQ(shell_.runs, runs);
  EXPECT_EQ(log.Lines().size(), 2u);
}

// Without any identity read yet there is no computer to work for: the pass
// fails, and the next one asks again.
TEST_F(RememberedSystemTest, AFirstReadThatFailsFailsThePassAndIsAskedAgainNextPass) {
  shell_.failing = true;
  auto failed = account::SystemComputer(*system_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  const int runs = shell_.runs;
  now_ += 5 * kSecond;
  ASSERT_FALSE(Pass());
  EXPECT_GT(shell_.runs, runs);
  shell_.failing = false;
  now_ += 5 * kSecond;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(board_, "Board Co");
}

// A page asking for its language does not start the shell each time, also
// while the shell fails; a minute later it is asked again.
TEST_F(RememberedSystemTest, AFailedCultureIsAskedAgainAfterAMinuteNotPerRequest) {
  shell_.failing = true;
  for (int request = 0; request < 20; ++request) {
    auto language = account::Language(*system_);
    ASSERT_FALSE(language);
    EXPECT_THAT(language.error().Message(), HasSubstr("failed to get culture"));
    now_ += kSecond;
  }
  EXPECT_EQ(shell_.runs, 1);
  shell_.failing = false;
  now_ += kMinute;
  EXPECT_EQ(account::Language(*system_), "de-DE");
  EXPECT_EQ(account::Language(*system_), "de-DE");
  EXPECT_EQ(shell_.runs, 2);
}

}  // namespace
