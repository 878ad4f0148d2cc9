#include "daemon/report/crash_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "platform/process.h"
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
  platform::StartOptions options;
  options.program = CRASH_HELPER;
  options.args = {dsn, mode, std::to_string(flush_ms)};
  auto start = std::chrono::steady_clock::now();
  auto started = platform::StartProcess(options);
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  Outcome outcome;
  if (!started) return outcome;
  ::waitpid(started->pid, &outcome.status, 0);
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return outcome;
}

bool DiedOf(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

TEST(CrashGuardTest, FatalFailuresAreReportedOnceAndStillEndTheProcess) {
  struct Case {
    const char* mode;
    int signal;
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", "Segmentation fault"},
      {"abort", SIGABRT, "SIGABRT", "Aborted"},
      // Thrown again after the report: std::terminate aborts, unreported.
      {"throw", SIGABRT, "std::runtime_error", "boom in a pass"},
      {"thread-segv", SIGSEGV, "SIGSEGV", "Segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeCollector collector;
    Outcome outcome = RunHelper(collector.Dsn(), c.mode);
    EXPECT_TRUE(DiedOf(outcome.status, c.signal)) << "wait status " << outcome.status;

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
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
  EXPECT_TRUE(collector.All().empty());
}

TEST(CrashGuardTest, UnreachableCollectorDelaysTheEndOnlyByTheFlushLimit) {
  FakeCollector collector;
  collector.StallFor(10s);
  Outcome outcome = RunHelper(collector.Dsn(), "segv", 300);
  EXPECT_TRUE(DiedOf(outcome.status, SIGSEGV));
  EXPECT_LT(outcome.took, 2500ms);
  EXPECT_EQ(collector.WaitFor(1, 1s).size(), 1u);
}

TEST(CrashGuardTest, WithReportingOffTheFailureEndsTheProcessPromptly) {
  Outcome outcome = RunHelper("", "segv");
  EXPECT_TRUE(DiedOf(outcome.status, SIGSEGV));
  EXPECT_LT(outcome.took, 2500ms);
}

}  // namespace
