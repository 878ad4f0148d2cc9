#include "daemon/report/crash_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "tests/cardprobe/process.h"
#include "tests/report/fake_collector.h"

namespace {

using testing_support::FakeCollector;
using testing_support::ParseEnvelope;
using namespace std::chrono_literals;

struct Outcome {
  int status = 0;
  std::chrono::milliseconds took{0};
};

// Runs the helper as the daemon's main task would run, to its end.
Outcome RunHelper(const std::string& dsn, const std::string& mode, int flush_ms = 5000) {
  auto start = std::chrono::steady_clock::now();
  cardprobe_test::ProcessResult result =
      cardprobe_test::RunProcess(CRASH_HELPER, {dsn, mode, std::to_string(flush_ms)}, {});
  Outcome outcome;
  outcome.status = result.exit_status;
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return outcome;
}

// How a crash ends the process: on Linux the signal (128 + its number), on
// Windows the exception's code; an abort ends with the runtime's status 3.
#ifdef _WIN32
constexpr int kSegfaultStatus = static_cast<int>(0xC0000005);
constexpr int kAbortStatus = 3;
constexpr char kSegfaultType[] = "EXCEPTION_ACCESS_VIOLATION";
constexpr char kSegfaultText[] = "Access violation writing address 0x0000000000000000";
// Starting a program under Wine takes a good part of a second.
constexpr auto kPromptly = 4000ms;
#else
constexpr int kSegfaultStatus = 128 + SIGSEGV;
constexpr int kAbortStatus = 128 + SIGABRT;
constexpr char kSegfaultType[] = "SIGSEGV";
constexpr char kSegfaultText[] = "Segmentation fault";
constexpr auto kPromptly = 2500ms;
#endif

TEST(CrashGuardTest, FatalFailuresAreReportedOnceAndStillEndTheProcess) {
  struct Case {
    const char* mode;
    int status;
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {"segv", kSegfaultStatus, kSegfaultType, kSegfaultText},
      {"abort", kAbortStatus, "SIGABRT", "Aborted"},
      // Thrown again after the report: std::terminate aborts, unreported.
      {"throw", kAbortStatus, "std::runtime_error", "boom in a pass"},
      {"thread-segv", kSegfaultStatus, kSegfaultType, kSegfaultText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeCollector collector;
    Outcome outcome = RunHelper(collector.Dsn(), c.mode);
    EXPECT_EQ(outcome.status, c.status);

    auto received = collector.WaitFor(2, 200ms);
    ASSERT_EQ(received.size(), 1u);
    auto e = ParseEnvelope(received[0].body).event;
    EXPECT_EQ(e["release"], "5.0.39");
    EXPECT_EQ(e["level"], "fatal");
    const auto& value = e["exception"]["values"][0];
    EXPECT_EQ(value["type"], c.type);
    EXPECT_EQ(value["value"], c.value);
    EXPECT_FALSE(value["stacktrace"]["frames"].empty());
  }
}

TEST(CrashGuardTest, NormalEndReportsNothing) {
  FakeCollector collector;
  Outcome outcome = RunHelper(collector.Dsn(), "ok");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(collector.All().empty());
}

TEST(CrashGuardTest, UnreachableCollectorDelaysTheEndOnlyByTheFlushLimit) {
  FakeCollector collector;
  collector.StallFor(10s);
  Outcome outcome = RunHelper(collector.Dsn(), "segv", 300);
  EXPECT_EQ(outcome.status, kSegfaultStatus);
  EXPECT_LT(outcome.took, kPromptly);
  EXPECT_EQ(collector.WaitFor(1, 1s).size(), 1u);
}

TEST(CrashGuardTest, WithReportingOffTheFailureEndsTheProcessPromptly) {
  Outcome outcome = RunHelper("", "segv");
  EXPECT_EQ(outcome.status, kSegfaultStatus);
  EXPECT_LT(outcome.took, kPromptly);
}

}  // namespace
