#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

platform::StartOptions Shell(std::string script) {
  platform::StartOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

platform::StartOptions Sleep() { return Shell("exec sleep 10"); }

// The exit code once it is no longer "still active", or kStillActive when
// the process has not ended within `limit`.
uint32_t WaitForExit(const platform::Process& process, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto code = process.ExitCode();
    EXPECT_TRUE(code.has_value()) << code.error().Message();
    if (!code || *code != platform::kStillActive) return code.value_or(0);
    if (std::chrono::steady_clock::now() > deadline) return platform::kStillActive;
    std::this_thread::sleep_for(5ms);
  }
}

bool Exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Whether the process has ended: gone, or a zombie nobody collected yet.
bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

bool WaitUntilEnded(int pid, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Starts a shell that starts `sleep` in the background (so in its process
// group), writes that pid to a file and then runs `rest`; returns the
// shell's handle and the pid of its `sleep`.
std::pair<platform::Process, int> StartWithAChildOfItsOwn(const std::string& rest) {
  testing_support::TempDir dir;
  const std::string file = dir.File("pid");
  auto started = platform::StartOwnedProcess(
      Shell("sleep 30 & echo $! > " + file + ".tmp; mv " + file + ".tmp " + file + "; " + rest));
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  if (!started) return {};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  EXPECT_GT(pid, 0);
  return {std::move(*started), pid};
}

TEST(ProcessGroupTest, TerminateEndsWhatTheChildStartedWithIt) {
  auto [child, grandchild] = StartWithAChildOfItsOwn("wait");
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), child.Pid());
  ASSERT_TRUE(child.Terminate().has_value());
  EXPECT_EQ(WaitForExit(child), 1u);
  EXPECT_TRUE(WaitUntilEnded(grandchild)) << "the child's own child runs on";
}

TEST(ProcessGroupTest, WhatAnEndedChildLeftBehindEndsWhenTheChildIsCollected) {
  auto [child, grandchild] = StartWithAChildOfItsOwn("exit 0");
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(WaitForExit(child), 0u);
  const int pid = child.Pid();
  { platform::Process collected = std::move(child); }
  EXPECT_TRUE(WaitUntilEnded(grandchild)) << "left behind by " << pid;
}

bool WaitUntilGone(int pid, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ProcessHandleTest, CreationTimeIsWhenTheProcessStartedAndNeverMoves) {
  int64_t before = tolvane::SystemMillis();
  auto started = platform::StartOwnedProcess(Sleep());
  int64_t after = tolvane::SystemMillis();
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  auto created = started->CreationTime();
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The kernel counts in ticks of 10 ms.
  EXPECT_GE(*created, before - 20);
  EXPECT_LE(*created, after + 20);

  for (int i = 0; i < 3; ++i) {
    auto opened = platform::OpenProcess(started->Pid());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(opened->CreationTime().value_or(0), *created);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started->Terminate().has_value());
  WaitForExit(*started);
  // Still the same once the process has ended.
  EXPECT_EQ(started->CreationTime().value_or(0), *created);
}

TEST(ProcessHandleTest, ExitCodeTellsHowTheProcessEnded) {
  struct Case {
    std::string name;
    platform::StartOptions options;
    // Ends the running process through its owner or a handle opened by pid.
    std::function<void(const platform::Process& owner)> end;
    uint32_t code;
  };
  auto nothing = [](const platform::Process&) {};
  std::vector<Case> cases = {
      {"exits with 0", Shell("exit 0"), nothing, 0},
      {"exits with 3", Shell("exit 3"), nothing, 3},
      {"exits with 255", Shell("exit 255"), nothing, 255},
      {"crashes", Shell("ulimit -c 0; kill -SEGV $$"), nothing, 128 + SIGSEGV},
      {"terminated by the daemon", Sleep(),
       [](const platform::Process& owner) { ASSERT_TRUE(owner.Terminate().has_value()); }, 1},
      {"terminated through a handle opened by pid", Sleep(),
       [](const platform::Process& owner) {
         auto opened = platform::OpenProcess(owner.Pid());
         ASSERT_TRUE(opened.has_value()) << opened.error().Message();
         ASSERT_TRUE(opened->Terminate().has_value());
       },
       1},
      {"killed by someone else", Sleep(),
       [](const platform::Process& owner) { ::kill(owner.Pid(), SIGKILL); }, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = platform::StartOwnedProcess(c.options);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    int64_t before_end = tolvane::SystemMillis();
    c.end(*started);
    EXPECT_EQ(WaitForExit(*started), c.code);
    int64_t seen = tolvane::SystemMillis();

    auto ended = started->ExitTime();
    ASSERT_TRUE(ended.has_value()) << ended.error().Message();
    EXPECT_GE(*ended, std::min(before_end, started->CreationTime().value_or(0)));
    EXPECT_LE(*ended, seen);
    // Read again, and through another handle: the same answers.
    auto opened = platform::OpenProcess(started->Pid());
    ASSERT_TRUE(opened.has_value()) << "an ended child stays open while its owner holds it";
    EXPECT_EQ(opened->ExitCode().value_or(0), c.code);
    EXPECT_EQ(opened->ExitTime().value_or(0), *ended);
  }
}

TEST(ProcessHandleTest, RunningProcessIsStillActiveWithoutAnExitTime) {
  auto started = platform::StartOwnedProcess(Sleep());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(started->ExitCode().value_or(0), platform::kStillActive);
  auto ended = started->ExitTime();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Code(), EAGAIN);
  // Terminating does not wait: the process may still be ending.
  ASSERT_TRUE(started->Terminate().has_value());
  EXPECT_EQ(WaitForExit(*started), 1u);
}

TEST(ProcessHandleTest, AnEndedChildKeepsItsCodeThoughTerminatedLater) {
  auto started = platform::StartOwnedProcess(Shell("exit 4"));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_EQ(WaitForExit(*started), 4u);
  EXPECT_TRUE(started->Terminate().has_value());
  EXPECT_EQ(started->ExitCode().value_or(0), 4u);
}

TEST(ProcessHandleTest, ChildIsCollectedWhenItsOwnerGoes) {
  // Ended before the owner goes: collected with the owner.
  int ended_pid = 0;
  platform::Process survivor;
  {
    auto started = platform::StartOwnedProcess(Shell("exit 7"));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    ended_pid = started->Pid();
    ASSERT_EQ(WaitForExit(*started), 7u);
    EXPECT_TRUE(Exists(ended_pid)) << "the owner keeps the ended child's pid";
    survivor = std::move(*platform::OpenProcess(ended_pid));
  }
  EXPECT_FALSE(Exists(ended_pid)) << "no zombie after the owner went";
  // A handle opened earlier still knows how it ended but reaches nothing.
  EXPECT_EQ(survivor.ExitCode().value_or(0), 7u);
  auto again = survivor.Terminate();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), ESRCH);

  // Still running when the owner goes: collected when it ends.
  int running_pid = 0;
  {
    auto started = platform::StartOwnedProcess(Shell("exec sleep 0.2"));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    running_pid = started->Pid();
  }
  EXPECT_TRUE(Exists(running_pid));
  EXPECT_TRUE(WaitUntilGone(running_pid)) << "the ended child was left a zombie";
}

TEST(ProcessHandleTest, HandleOnAnotherProcessStaysBoundToIt) {
  // A child that the registry does not know stands for any process of the
  // machine: readable times, no readable exit code.
  platform::StartOptions options = Sleep();
  auto plain = platform::StartProcess(options);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto opened = platform::OpenProcess(plain->pid);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto created = opened->CreationTime();
  ASSERT_TRUE(created.has_value());
  EXPECT_NEAR(static_cast<double>(*created), static_cast<double>(tolvane::SystemMillis()), 2000);
  EXPECT_EQ(platform::OpenProcess(plain->pid)->CreationTime().value_or(0), *created);
  EXPECT_EQ(opened->ExitCode().value_or(0), platform::kStillActive);

  ASSERT_TRUE(opened->Terminate().has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(plain->pid, &status, 0), plain->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto code = opened->ExitCode();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().Code(), ECHILD);
  // Reaped: whatever takes the pid next is out of this handle's reach.
  auto again = opened->Terminate();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), ESRCH);
}

TEST(ProcessHandleTest, RefusedPidsAndFailedStartsCarryTheOsError) {
  for (int pid : {0, -1, -static_cast<int>(::getpgrp())}) {
    SCOPED_TRACE(pid);
    auto opened = platform::OpenProcess(pid);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Code(), EINVAL);
  }

  // A pid that no process has: the highest the kernel can hand out is
  // below this.
  auto gone = platform::OpenProcess(1 << 30);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Code(), ESRCH);
  EXPECT_THAT(gone.error().Message(), HasSubstr("open process 1073741824"));

  platform::StartOptions missing;
  missing.program = "/nonexistent/miner.exe";
  auto failed = platform::StartOwnedProcess(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), 2);

  platform::StartOptions piped = Sleep();
  piped.output = platform::OutputTarget::Pipe();
  auto refused = platform::StartOwnedProcess(piped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), EINVAL);

  platform::Process empty;
  EXPECT_EQ(empty.Pid(), 0);
  EXPECT_FALSE(empty.ExitCode().has_value());
  EXPECT_FALSE(empty.Terminate().has_value());
}

}  // namespace
