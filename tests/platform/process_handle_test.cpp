#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

// How long a wait for what must come (a start, an end, a file) may last:
// it ends as soon as that comes, and only a loaded machine (other builds,
// Wine's start of each program) comes near it. A limit that is part of
// what a case checks stays the case's own.
constexpr std::chrono::milliseconds kPatience = 60s;
using ::testing::HasSubstr;

#ifdef _WIN32
// How the OS tells each case.
constexpr uint32_t kCrashCode = 0xC0000005;  // an access violation
constexpr int kInvalidPid = ERROR_INVALID_PARAMETER;
constexpr int kNoSuchPid = ERROR_INVALID_PARAMETER;
constexpr int kStillRunning = ERROR_INVALID_STATE;
constexpr int kRefused = ERROR_INVALID_PARAMETER;
#else
constexpr uint32_t kCrashCode = 128 + SIGSEGV;
constexpr int kInvalidPid = EINVAL;
constexpr int kNoSuchPid = ESRCH;
constexpr int kStillRunning = EAGAIN;
constexpr int kRefused = EINVAL;
#endif

// The test helper in one of its child modes.
platform::StartOptions Helper(std::vector<std::string> args) {
  platform::StartOptions options;
  options.program = SPAWN_HELPER;
  options.args = std::move(args);
  return options;
}

platform::StartOptions Sleep() { return Helper({"sleep", "10000"}); }

// The exit code once it is no longer "still active", or kStillActive when
// the process has not ended within `limit`.
uint32_t WaitForExit(const platform::Process& process, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto code = process.ExitCode();
    EXPECT_TRUE(code.has_value()) << code.error().Message();
    if (!code || *code != platform::kStillActive) return code.value_or(0);
    if (std::chrono::steady_clock::now() > deadline) return platform::kStillActive;
    std::this_thread::sleep_for(5ms);
  }
}

// Whether a process that is not the daemon's child has ended within
// `limit`: one whose exit code cannot be read (a stranger's, on Linux) has
// ended when the query says so.
bool WaitUntilEnded(const platform::Process& process, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto code = process.ExitCode();
    if (!code || *code != platform::kStillActive) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Starts the helper as a child that starts a sleeping child of its own and
// then does `then` ("wait" or "exit"); returns the child's handle and a
// handle on its own child.
std::pair<platform::Process, platform::Process> StartWithAChildOfItsOwn(const std::string& then) {
  testing_support::TempDir dir;
  const std::string file = dir.File("pid");
  auto started = platform::StartOwnedProcess(Helper({"spawn", file, then}));
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  if (!started) return {};
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  EXPECT_GT(pid, 0);
  auto grandchild = platform::OpenProcess(pid);
  EXPECT_TRUE(grandchild.has_value()) << grandchild.error().Message();
  if (!grandchild) return {};
  return {std::move(*started), std::move(*grandchild)};
}

// A child leads a group of its own (a job object of its own on Windows),
// which what it starts joins.
TEST(ProcessGroupTest, TerminateEndsWhatTheChildStartedWithIt) {
  auto [child, grandchild] = StartWithAChildOfItsOwn("wait");
  ASSERT_GT(grandchild.Pid(), 0);
#ifndef _WIN32
  EXPECT_EQ(::getpgid(grandchild.Pid()), child.Pid());
#endif
  ASSERT_TRUE(child.Terminate().has_value());
  EXPECT_EQ(WaitForExit(child), 1u);
  EXPECT_TRUE(WaitUntilEnded(grandchild)) << "the child's own child runs on";
}

TEST(ProcessGroupTest, WhatAnEndedChildLeftBehindEndsWhenTheChildIsCollected) {
  auto [child, grandchild] = StartWithAChildOfItsOwn("exit");
  ASSERT_GT(grandchild.Pid(), 0);
  EXPECT_EQ(WaitForExit(child), 0u);
  EXPECT_FALSE(WaitUntilEnded(grandchild, 100ms)) << "ended before its parent was collected";
  const int pid = child.Pid();
  { platform::Process collected = std::move(child); }
  EXPECT_TRUE(WaitUntilEnded(grandchild)) << "left behind by " << pid;
}

TEST(ProcessHandleTest, CreationTimeIsWhenTheProcessStartedAndNeverMoves) {
  int64_t before = tolvane::SystemMillis();
  auto started = platform::StartOwnedProcess(Sleep());
  int64_t after = tolvane::SystemMillis();
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  auto created = started->CreationTime();
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The Linux kernel counts in ticks of 10 ms.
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

// Ends a process the way someone other than the daemon would, and gives
// the exit code that leaves.
uint32_t KillFromOutside(int pid) {
#ifdef _WIN32
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  EXPECT_NE(process, nullptr);
  TerminateProcess(process, 42);
  CloseHandle(process);
  return 42;
#else
  ::kill(pid, SIGKILL);
  return 128 + SIGKILL;
#endif
}

TEST(ProcessHandleTest, ExitCodeTellsHowTheProcessEnded) {
  struct Case {
    std::string name;
    platform::StartOptions options;
    // Ends the running process through its owner or a handle opened by pid;
    // gives the code that leaves, or none for the case's own.
    std::function<std::optional<uint32_t>(const platform::Process& owner)> end;
    uint32_t code;
  };
  auto nothing = [](const platform::Process&) { return std::optional<uint32_t>(); };
  std::vector<Case> cases = {
      {"exits with 0", Helper({"status", "0"}), nothing, 0},
      {"exits with 3", Helper({"status", "3"}), nothing, 3},
      {"exits with 255", Helper({"status", "255"}), nothing, 255},
      {"crashes", Helper({"crash"}), nothing, kCrashCode},
      {"terminated by the daemon", Sleep(),
       [](const platform::Process& owner) {
         EXPECT_TRUE(owner.Terminate().has_value());
         return std::optional<uint32_t>();
       },
       1},
      {"terminated through a handle opened by pid", Sleep(),
       [](const platform::Process& owner) {
         auto opened = platform::OpenProcess(owner.Pid());
         EXPECT_TRUE(opened.has_value()) << opened.error().Message();
         if (opened) {
           EXPECT_TRUE(opened->Terminate().has_value());
         }
         return std::optional<uint32_t>();
       },
       1},
      {"killed by someone else", Sleep(),
       [](const platform::Process& owner) {
         return std::optional<uint32_t>(KillFromOutside(owner.Pid()));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = platform::StartOwnedProcess(c.options);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    int64_t before_end = tolvane::SystemMillis();
    const uint32_t code = c.end(*started).value_or(c.code);
    EXPECT_EQ(WaitForExit(*started), code);
    int64_t seen = tolvane::SystemMillis();

    auto ended = started->ExitTime();
    ASSERT_TRUE(ended.has_value()) << ended.error().Message();
    EXPECT_GE(*ended, std::min(before_end, started->CreationTime().value_or(0)));
    EXPECT_LE(*ended, seen);
    // Read again, and through another handle: the same answers.
    auto opened = platform::OpenProcess(started->Pid());
    ASSERT_TRUE(opened.has_value()) << "an ended child stays open while its owner holds it";
    EXPECT_EQ(opened->ExitCode().value_or(0), code);
    EXPECT_EQ(opened->ExitTime().value_or(0), *ended);
  }
}

TEST(ProcessHandleTest, RunningProcessIsStillActiveWithoutAnExitTime) {
  auto started = platform::StartOwnedProcess(Sleep());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(started->ExitCode().value_or(0), platform::kStillActive);
  auto ended = started->ExitTime();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Code(), kStillRunning);
  // Terminating does not wait: the process may still be ending.
  ASSERT_TRUE(started->Terminate().has_value());
  EXPECT_EQ(WaitForExit(*started), 1u);
}

TEST(ProcessHandleTest, AnEndedChildKeepsItsCodeThoughTerminatedLater) {
  auto started = platform::StartOwnedProcess(Helper({"status", "4"}));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_EQ(WaitForExit(*started), 4u);
  EXPECT_TRUE(started->Terminate().has_value());
  EXPECT_EQ(started->ExitCode().value_or(0), 4u);
}

#ifndef _WIN32
bool Exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool WaitUntilGone(int pid, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Collecting is a Linux matter (a zombie holds the pid until it is reaped);
// on Windows the process object goes with the last handle on it.
TEST(ProcessHandleTest, ChildIsCollectedWhenItsOwnerGoes) {
  // Ended before the owner goes: collected with the owner.
  int ended_pid = 0;
  platform::Process survivor;
  {
    auto started = platform::StartOwnedProcess(Helper({"status", "7"}));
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
    auto started = platform::StartOwnedProcess(Helper({"sleep", "200"}));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    running_pid = started->Pid();
  }
  EXPECT_TRUE(Exists(running_pid));
  EXPECT_TRUE(WaitUntilGone(running_pid)) << "the ended child was left a zombie";
}
#else
TEST(ProcessHandleTest, AHandleKeepsTheEndedChildReadableAfterItsOwnerWent) {
  platform::Process survivor;
  int pid = 0;
  {
    auto started = platform::StartOwnedProcess(Helper({"status", "7"}));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    pid = started->Pid();
    ASSERT_EQ(WaitForExit(*started), 7u);
    survivor = std::move(*platform::OpenProcess(pid));
  }
  EXPECT_EQ(survivor.ExitCode().value_or(0), 7u);
  EXPECT_TRUE(survivor.ExitTime().has_value());
  EXPECT_EQ(survivor.Pid(), pid);
  // Ended: terminating it again changes nothing.
  EXPECT_TRUE(survivor.Terminate().has_value());
  EXPECT_EQ(survivor.ExitCode().value_or(0), 7u);
}
#endif

TEST(ProcessHandleTest, HandleOnAnotherProcessStaysBoundToIt) {
  // A child that the daemon does not own stands for any process of the
  // machine.
  auto plain = platform::StartProcess(Sleep());
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto opened = platform::OpenProcess(plain->pid);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto created = opened->CreationTime();
  ASSERT_TRUE(created.has_value());
  EXPECT_NEAR(static_cast<double>(*created), static_cast<double>(tolvane::SystemMillis()), 2000);
  EXPECT_EQ(platform::OpenProcess(plain->pid)->CreationTime().value_or(0), *created);
  EXPECT_EQ(opened->ExitCode().value_or(0), platform::kStillActive);

  ASSERT_TRUE(opened->Terminate().has_value());
#ifdef _WIN32
  // Any process's exit code is readable while a handle holds it.
  EXPECT_EQ(WaitForExit(*opened), 1u);
  EXPECT_TRUE(opened->ExitTime().has_value());
#else
  int status = 0;
  ASSERT_EQ(::waitpid(plain->pid, &status, 0), plain->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Only the daemon's own children have a readable exit code.
  auto code = opened->ExitCode();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().Code(), ECHILD);
  // Reaped: whatever takes the pid next is out of this handle's reach.
  auto again = opened->Terminate();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), ESRCH);
#endif
}

TEST(ProcessHandleTest, RefusedPidsAndFailedStartsCarryTheOsError) {
  std::vector<int> refused_pids = {0, -1};
#ifndef _WIN32
  // The daemon's own process group, as the kernel would read it.
  refused_pids.push_back(-static_cast<int>(::getpgrp()));
#endif
  for (int pid : refused_pids) {
    SCOPED_TRACE(pid);
    auto opened = platform::OpenProcess(pid);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Code(), kInvalidPid);
  }

  // A pid that no process has: the highest the system hands out is below
  // this.
  auto gone = platform::OpenProcess(1 << 30);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Code(), kNoSuchPid);
  EXPECT_THAT(gone.error().Message(), HasSubstr("open process 1073741824"));

  // A program file missing from its folder (a missing folder is another
  // error on Windows).
  testing_support::TempDir dir;
  platform::StartOptions missing;
  missing.program = dir.File("miner.exe");
  auto failed = platform::StartOwnedProcess(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), 2);

  platform::StartOptions piped = Sleep();
  piped.output = platform::OutputTarget::Pipe();
  auto refused = platform::StartOwnedProcess(piped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), kRefused);

  platform::Process empty;
  EXPECT_EQ(empty.Pid(), 0);
  EXPECT_FALSE(empty.ExitCode().has_value());
  EXPECT_FALSE(empty.Terminate().has_value());
}

}  // namespace
