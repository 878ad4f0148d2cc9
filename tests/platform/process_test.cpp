#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's wait status once it has ended, or none after `limit`.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  WaitFor(pid);
}

platform::StartOptions Shell(std::string script) {
  platform::StartOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.output = platform::OutputTarget::Pipe();
  return options;
}

// Runs the options to their end and returns the output pipe's text.
std::string Output(const platform::StartOptions& options) {
  auto started = platform::StartProcess(options);
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  if (!started) return "";
  std::string text = ReadAll(started->output.Get());
  auto status = WaitFor(started->pid);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return text;
}

TEST(StartProcessTest, OutputAndErrorReachTheirTargets) {
  testing_support::TempDir dir;

  platform::StartOptions merged = Shell("echo out; echo err >&2");
  EXPECT_EQ(Output(merged), "out\nerr\n");

  platform::StartOptions split = Shell("echo out; echo err >&2");
  split.error = platform::OutputTarget::File(dir.File("err.txt"));
  EXPECT_EQ(Output(split), "out\n");
  EXPECT_EQ(ReadFile(dir.File("err.txt")), "err\n");

  platform::StartOptions to_file = Shell("echo logged");
  to_file.output = platform::OutputTarget::File(dir.File("log.txt"));
  auto started = platform::StartProcess(to_file);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_FALSE(started->output.Valid());
  ASSERT_TRUE(WaitFor(started->pid).has_value());
  EXPECT_EQ(ReadFile(dir.File("log.txt")), "logged\n");
}

TEST(StartProcessTest, ArgumentsArriveUnchanged) {
  platform::StartOptions options = Shell("printf '%s|' \"$@\"");
  options.args.push_back("zero");  // $0
  options.args.insert(options.args.end(), {"a b", "", "it's", "$HOME", "--x=1"});
  EXPECT_EQ(Output(options), "a b||it's|$HOME|--x=1|");
}

TEST(StartProcessTest, FirstArgumentIsTheProgramUnlessGiven) {
  // A pipeline keeps the shell from replacing itself with its command.
  platform::StartOptions options = Shell("tr '\\0' '|' < /proc/$$/cmdline | cat");
  EXPECT_EQ(Output(options), "/bin/sh|-c|" + options.args[1] + "|");
  options.arg0 = "tolvane-setup-5.0.40.exe";
  EXPECT_EQ(Output(options), "tolvane-setup-5.0.40.exe|-c|" + options.args[1] + "|");
}

TEST(StartProcessTest, ChildSeesTheEnvironmentWithoutTheDaemonsSettings) {
  // The daemon's settings carry where its service and its error reports
  // go; a miner must not learn them.
  ::setenv("TOLVANE_REPORT_DSN", "https://0123456789abcdef0123456789abcdef@errors.test/1", 1);
  ::setenv("TOLVANE_API_URL", "https://api.test", 1);
  ::setenv("NOT_TOLVANE_SETTING", "kept", 1);
  platform::StartOptions options = Shell("env | grep -E '^(NOT_)?TOLVANE_' | sort");
  std::string seen = Output(options);
  EXPECT_EQ(seen, "NOT_TOLVANE_SETTING=kept\n");
  auto run = platform::RunForOutput(options);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(*run, seen);
  // The daemon keeps its own.
  EXPECT_STREQ(::getenv("TOLVANE_API_URL"), "https://api.test");
  ::unsetenv("TOLVANE_REPORT_DSN");
  ::unsetenv("TOLVANE_API_URL");
  ::unsetenv("NOT_TOLVANE_SETTING");
}

TEST(StartProcessTest, DetachedProgramGetsItsArgumentsAndTheDaemonsInput) {
  // The installer reads the daemon's standard input, here a pipe that
  // holds one line.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "from the daemon\n", 16), 16);
  ::close(input[1]);
  int saved_input = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  ::close(input[0]);
  testing_support::TempDir dir;
  const std::string out = dir.File("out");
  auto started = platform::StartDetached(
      "/bin/sh", {"tolvane-setup-5.0.40.exe", "-c",
                  "read line; echo \"$line\" > " + out + ".tmp; " +
                      "tr '\\0' '|' < /proc/$$/cmdline | cut -d'|' -f1 >> " + out + ".tmp; " +
                      "mv " + out + ".tmp " + out});
  ::dup2(saved_input, STDIN_FILENO);
  ::close(saved_input);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ReadFile(out), "from the daemon\ntolvane-setup-5.0.40.exe\n");
}

TEST(StartProcessTest, RunsInItsWorkingFolder) {
  testing_support::TempDir dir;
  platform::StartOptions options = Shell("pwd -P");
  options.working_folder = dir.Path().string();
  EXPECT_EQ(Output(options), std::filesystem::canonical(dir.Path()).string() + "\n");
}

TEST(StartProcessTest, RelativeProgramIsTakenFromTheDaemonsFolderNotTheChilds) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "miners" / "x");
  std::filesystem::create_directories(dir.Path() / "elsewhere");
  std::string tool = dir.File("miners/x/tool.sh");
  std::ofstream(tool) << "#!/bin/sh\necho ran in $(pwd -P)\n";
  ::chmod(tool.c_str(), 0755);

  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  platform::StartOptions options;
  options.program = "miners/x/tool.sh";
  options.working_folder = dir.File("elsewhere");
  options.output = platform::OutputTarget::Pipe();
  std::string text = Output(options);
  std::filesystem::current_path(previous);

  EXPECT_EQ(text, "ran in " + std::filesystem::canonical(dir.Path() / "elsewhere").string() + "\n");
}

TEST(StartProcessTest, FailuresCarryTheOsErrorCode) {
  testing_support::TempDir dir;
  std::string not_executable = dir.File("plain.txt");
  std::ofstream(not_executable) << "no program\n";

  struct Case {
    std::string name;
    platform::StartOptions options;
    int code;
    std::string text_start;
  };
  auto with = [](auto change) {
    platform::StartOptions options;
    options.program = "/bin/true";
    change(options);
    return options;
  };
  std::vector<Case> cases = {
      {"missing path", with([](auto& o) { o.program = "/nonexistent/prog"; }), ENOENT,
       "fork/exec /nonexistent/prog: No such file or directory"},
      {"not on PATH", with([](auto& o) { o.program = "no-such-program-tolvane"; }), ENOENT,
       "exec: \"no-such-program-tolvane\": executable file not found in $PATH"},
      {"not executable", with([&](auto& o) { o.program = not_executable; }), EACCES,
       "fork/exec " + not_executable + ": Permission denied"},
      {"missing working folder",
       with([&](auto& o) { o.working_folder = dir.File("gone"); }), ENOENT,
       "chdir " + dir.File("gone") + ": No such file or directory"},
      {"output file in a missing folder",
       with([&](auto& o) { o.output = platform::OutputTarget::File(dir.File("gone/log.txt")); }),
       ENOENT, "open " + dir.File("gone/log.txt") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = platform::StartProcess(c.options);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Code(), c.code);
    EXPECT_THAT(started.error().Message(), StartsWith(c.text_start));
  }
  // A failed start leaves no child behind to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartProcessTest, ChildGetsNoDescriptorOfTheDaemonButNullInput) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 47), 47);
  ::close(leaked);

  platform::StartOptions options = Shell(
      "if [ -e /proc/self/fd/47 ]; then echo fd47 open; else echo fd47 closed; fi; "
      "readlink /proc/self/fd/0");
  EXPECT_EQ(Output(options), "fd47 closed\n/dev/null\n");
  ::close(47);
}

TEST(StartProcessTest, ChildStartsWithDefaultSignalHandling) {
  // A daemon that ignores a signal must not pass that on: the miner would
  // then survive being told to stop.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  platform::StartOptions options;
  options.program = "sleep";
  options.args = {"5"};
  auto started = platform::StartProcess(options);
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  ::kill(started->pid, SIGTERM);
  auto status = WaitFor(started->pid, 2s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(StartProcessTest, GroupAndSessionFollowTheOptions) {
  struct Case {
    std::string name;
    bool new_group;
    bool breakaway;
    bool own_group;
    bool own_session;
  };
  for (const Case& c : std::vector<Case>{
           {"default: own group", true, false, true, false},
           {"daemon's group", false, false, false, false},
           {"breakaway: own session", true, true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    platform::StartOptions options;
    options.program = "sleep";
    options.args = {"5"};
    options.new_process_group = c.new_group;
    options.breakaway = c.breakaway;
    auto started = platform::StartProcess(options);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    pid_t pid = started->pid;
    EXPECT_EQ(::getpgid(pid) == pid, c.own_group);
    EXPECT_EQ(::getsid(pid) == pid, c.own_session);
    if (!c.own_group) {
      EXPECT_EQ(::getpgid(pid), ::getpgid(0));
    }
    KillAndReap(pid);
  }
}

TEST(StartProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // The kernel's parent-death signal follows the forking thread; a child
  // started from a request thread must not die when that thread ends.
  pid_t pid = 0;
  std::thread([&pid] {
    platform::StartOptions options;
    options.program = "sleep";
    options.args = {"5"};
    auto started = platform::StartProcess(options);
    if (started) pid = started->pid;
  }).join();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(WaitFor(pid, 300ms).has_value()) << "child ended with its starting thread";
  KillAndReap(pid);
}

// The helper plays the daemon: it starts `sleep` and ends. This process
// adopts the orphan (subreaper), so it can see how the child ends.
// Bare names are looked up in the absolute folders of the search path
// only: an empty or relative entry would mean the working folder.
TEST(LookPathTest, TakesAbsoluteFoldersInOrderOnly) {
  testing_support::TempDir first;
  testing_support::TempDir second;
  for (const auto* dir : {&first, &second}) {
    std::string tool = dir->File("tool");
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0755);
  }
  std::ofstream(first.File("plain")) << "not executable\n";
  std::filesystem::create_directories(second.Path() / "folder");

  auto found = platform::LookPath("tool", second.Path().string() + ":" + first.Path().string());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, second.File("tool"));

  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(first.Path());
  std::string relative = std::filesystem::relative(second.Path()).string();
  for (const std::string& search :
       {std::string(""), std::string("."), std::string(":"), relative, "./:" + relative + ":"}) {
    SCOPED_TRACE("PATH=" + search);
    auto refused = platform::LookPath("tool", search);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "exec: \"tool\": executable file not found in $PATH");
    EXPECT_EQ(refused.error().Code(), ENOENT);
  }
  std::filesystem::current_path(previous);

  for (const std::string name : {"plain", "folder", "", "../tool"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::LookPath(name, first.Path().string() + ":" + second.Path().string()));
  }
}

TEST(RunForOutputTest, CollectsTheOutputOfAProgramThatEnds) {
  platform::StartOptions options = Shell("printf 'line one\\n'; echo noise >&2; printf 'two'");
  options.error = platform::OutputTarget::Discard();
  auto output = platform::RunForOutput(options);
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(*output, "line one\ntwo");

  // More than a pipe holds arrives whole.
  auto large = platform::RunForOutput(Shell("head -c 1000000 /dev/zero"));
  ASSERT_TRUE(large) << large.error().Message();
  EXPECT_EQ(large->size(), 1000000u);
}

TEST(RunForOutputTest, FailuresSayHowTheProgramEnded) {
  struct Case {
    std::string name;
    std::string script;
    platform::RunLimits limits;
    std::string error;
  };
  const platform::RunLimits quick{std::chrono::milliseconds(300)};
  for (const Case& c : std::vector<Case>{
           {"exit status", "echo partial; exit 3", {}, "exit status 3"},
           {"signal", "kill -SEGV $$", {}, "signal: segmentation fault"},
           {"hangs", "echo started; exec sleep 60", quick, "/bin/sh: no end after 300ms, killed"},
           {"closes its output but stays", "exec >/dev/null; sleep 60", quick,
            "/bin/sh: no end after 300ms, killed"},
           {"leaves a child holding the output", "sleep 60 & echo parent done", quick,
            "/bin/sh: no end after 300ms, killed"},
           {"too much output",
            "exec cat /dev/zero",
            {std::chrono::seconds(10), 100000},
            "/bin/sh: more than 100000 bytes of output, killed"},
       }) {
    SCOPED_TRACE(c.name);
    auto output = platform::RunForOutput(Shell(c.script), c.limits);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().Message(), c.error);
  }
  // Every child was reaped.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  platform::StartOptions missing_program;
  missing_program.program = "/nonexistent/prog";
  auto missing = platform::RunForOutput(missing_program);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), ENOENT);
}

class KillOnCloseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Starts the helper in `mode`, its output to a pipe.
  static tolvane::Result<platform::StartedProcess> StartHelper(const char* mode) {
    platform::StartOptions options;
    options.program = SPAWN_HELPER;
    options.args = {mode, "sleep", "10"};
    options.output = platform::OutputTarget::Pipe();
    options.error = platform::OutputTarget::Inherit();
    auto helper = platform::StartProcess(options);
    EXPECT_TRUE(helper.has_value()) << helper.error().Message();
    return helper;
  }

  // Runs the helper to its end and returns the pid of the child it started.
  pid_t RunDaemon(const char* mode) {
    auto helper = StartHelper(mode);
    if (!helper) return 0;
    std::string pid_text = ReadAll(helper->output.Get());
    auto status = WaitFor(helper->pid);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return pid_text.empty() ? 0 : std::stoi(pid_text);
  }

  // Starts the helper in a mode where it stays, and reads the pids it
  // prints on its first line. Only that line is read: a detached child
  // keeps the helper's output open.
  std::pair<pid_t, std::vector<pid_t>> StartStayingDaemon(const char* mode) {
    auto daemon = StartHelper(mode);
    if (!daemon) return {0, {}};
    std::string line;
    char c = 0;
    while (::read(daemon->output.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    std::vector<pid_t> pids;
    std::istringstream in(line);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return {daemon->pid, pids};
  }
};

TEST_F(KillOnCloseTest, ChildDiesWithTheDaemon) {
  pid_t child = RunDaemon("bind");
  ASSERT_GT(child, 0);
  auto status = WaitFor(child, 3s);
  ASSERT_TRUE(status.has_value()) << "child outlived the daemon";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(KillOnCloseTest, ChildDiesWhenTheDaemonIsKilled) {
  auto [daemon, pids] = StartStayingDaemon("stay");
  ASSERT_EQ(pids.size(), 1u);
  pid_t child = pids[0];

  EXPECT_FALSE(WaitFor(child, 200ms).has_value()) << "the child runs while the daemon does";
  ::kill(daemon, SIGKILL);
  WaitFor(daemon);
  auto status = WaitFor(child, 3s);
  ASSERT_TRUE(status.has_value()) << "child outlived the killed daemon";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(KillOnCloseTest, DetachedChildOutlivesTheKilledDaemonWhileABoundOneDies) {
  auto [daemon, pids] = StartStayingDaemon("pair");
  ASSERT_EQ(pids.size(), 2u);
  pid_t bound = pids[0];
  pid_t detached = pids[1];
  EXPECT_EQ(::getsid(detached), detached) << "the detached child leads a session of its own";

  ::kill(daemon, SIGKILL);
  WaitFor(daemon);
  auto status = WaitFor(bound, 3s);
  ASSERT_TRUE(status.has_value()) << "bound child outlived the killed daemon";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_FALSE(WaitFor(detached, 300ms).has_value()) << "detached child died with the daemon";
  KillAndReap(detached);
}

TEST_F(KillOnCloseTest, WhatAChildStartedEndsWithItWhenTheDaemonExits) {
  platform::StartOptions options;
  options.program = SPAWN_HELPER;
  options.args = {"exit", "/bin/sh", "-c", "sleep 30 & echo $!; wait"};
  options.output = platform::OutputTarget::Pipe();
  options.error = platform::OutputTarget::Inherit();
  auto daemon = platform::StartProcess(options);
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
  // The helper's child prints its pid, then the child's own child prints
  // its pid.
  std::vector<pid_t> pids;
  std::string line;
  for (char c = 0; pids.size() < 2 && ::read(daemon->output.Get(), &c, 1) == 1;) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    pids.push_back(std::stoi(line));
    line.clear();
  }
  ASSERT_EQ(pids.size(), 2u);
  const pid_t child = pids[0];
  const pid_t grandchild = pids[1];
  EXPECT_EQ(::getpgid(grandchild), child) << "the child's children join its group";

  ::kill(daemon->pid, SIGUSR1);
  auto ended = WaitFor(daemon->pid);
  ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  for (pid_t pid : {child, grandchild}) {
    auto status = WaitFor(pid, 3s);
    ASSERT_TRUE(status.has_value()) << pid << " outlived the daemon's exit";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
}

TEST_F(KillOnCloseTest, BreakawayChildOutlivesTheDaemon) {
  pid_t child = RunDaemon("breakaway");
  ASSERT_GT(child, 0);
  EXPECT_FALSE(WaitFor(child, 300ms).has_value()) << "breakaway child died with the daemon";
  KillAndReap(child);
}

}  // namespace
