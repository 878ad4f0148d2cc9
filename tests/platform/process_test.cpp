#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/windows/shell_start.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// How long a wait for what must come (a start, an end, a file) may last:
// it ends as soon as that comes, and only a loaded machine (other builds,
// Wine's start of each program) comes near it. A limit that is part of
// what a case checks stays the case's own.
constexpr std::chrono::milliseconds kPatience = 60s;

#ifdef _WIN32
int ReadSome(int fd, char* buffer, unsigned size) { return ::_read(fd, buffer, size); }
void SetVariable(const char* name, const char* value) { ::_putenv_s(name, value); }
void UnsetVariable(const char* name) { ::_putenv_s(name, ""); }
#else
int ReadSome(int fd, char* buffer, unsigned size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}
void SetVariable(const char* name, const char* value) { ::setenv(name, value, 1); }
void UnsetVariable(const char* name) { ::unsetenv(name); }
#endif

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (int n; (n = ReadSome(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How a child started by StartProcess ended: on Linux its wait status
// (the child is reaped), on Windows its exit code; none when it has not
// ended within `limit`.
std::optional<int> WaitFor(int pid, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
#ifdef _WIN32
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  std::optional<int> ended;
  DWORD code = 0;
  if (WaitForSingleObject(process, static_cast<DWORD>(std::max<int64_t>(left.count(), 0))) ==
          WAIT_OBJECT_0 &&
      GetExitCodeProcess(process, &code)) {
    ended = static_cast<int>(code);
  }
  CloseHandle(process);
  return ended;
#else
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
#endif
}

bool EndedWithStatus(std::optional<int> ended, int status) {
#ifdef _WIN32
  return ended == status;
#else
  return ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == status;
#endif
}

void KillAndReap(int pid) {
  if (auto opened = platform::OpenProcess(pid)) {
    EXPECT_TRUE(opened->Terminate().has_value());
  }
  WaitFor(pid);
}

// The test helper in one of its child modes, its output to a pipe.
platform::StartOptions Helper(std::vector<std::string> args) {
  platform::StartOptions options;
  options.program = SPAWN_HELPER;
  options.args = std::move(args);
  options.output = platform::OutputTarget::Pipe();
  return options;
}

// Runs the options to their end and returns the output pipe's text.
std::string Output(const platform::StartOptions& options) {
  auto started = platform::StartProcess(options);
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  if (!started) return "";
  std::string text = ReadAll(started->output.Get());
  EXPECT_TRUE(EndedWithStatus(WaitFor(started->pid), 0));
  return text;
}

// Text a helper writes to standard output with a line end, as it arrives.
std::string Line(const std::string& text) {
#ifdef _WIN32
  return text + "\r\n";
#else
  return text + "\n";
#endif
}

TEST(StartProcessTest, OutputAndErrorReachTheirTargets) {
  testing_support::TempDir dir;

  platform::StartOptions merged = Helper({"print", "out", "err"});
  EXPECT_EQ(Output(merged), Line("out") + Line("err"));

  platform::StartOptions split = Helper({"print", "out", "err"});
  split.error = platform::OutputTarget::File(dir.File("err.txt"));
  EXPECT_EQ(Output(split), Line("out"));
  EXPECT_EQ(ReadFile(dir.File("err.txt")), Line("err"));

  platform::StartOptions to_file = Helper({"print", "logged", ""});
  to_file.output = platform::OutputTarget::File(dir.File("log.txt"));
  auto started = platform::StartProcess(to_file);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_FALSE(started->output.Valid());
  ASSERT_TRUE(WaitFor(started->pid).has_value());
  EXPECT_EQ(ReadFile(dir.File("log.txt")), Line("logged") + Line(""));
}

TEST(StartProcessTest, ArgumentsArriveUnchanged) {
  // Each is a trap for some way of joining and splitting a command line.
  const std::vector<std::string> tricky = {
      "a b", "", "it's", "$HOME", "--x=1", "say \"hi\"", "trailing\\", "C:\\Program Files\\",
      "\\\\server\\share", "tab\there", "%PATH%", "ünï cödé"};
  platform::StartOptions options = Helper({"args"});
  options.args.insert(options.args.end(), tricky.begin(), tricky.end());
  std::string expected;
  for (const std::string& argument : tricky) expected += argument + "|";
  EXPECT_EQ(Output(options), expected);
}

TEST(StartProcessTest, FirstArgumentIsTheProgramUnlessGiven) {
  platform::StartOptions options = Helper({"arg0"});
  EXPECT_EQ(Output(options), SPAWN_HELPER);
  options.arg0 = "tolvane-setup-5.0.40.exe";
  EXPECT_EQ(Output(options), "tolvane-setup-5.0.40.exe");
}

TEST(StartProcessTest, ChildSeesTheEnvironmentWithoutTheDaemonsSettings) {
  // The daemon's settings carry where its service and its error reports
  // go; a miner must not learn them.
  SetVariable("TOLVANE_REPORT_DSN", "https://0123456789abcdef0123456789abcdef@errors.test/1");
  SetVariable("TOLVANE_API_URL", "https://api.test");
  SetVariable("NOT_TOLVANE_SETTING", "kept");
  platform::StartOptions options = Helper({"env", "NOT_TOLVANE_"});
  std::string seen = Output(options) + Output(Helper({"env", "TOLVANE_"}));
  EXPECT_EQ(seen, Line("NOT_TOLVANE_SETTING=kept"));
  auto run = platform::RunForOutput(Helper({"env", "TOLVANE_"}));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(*run, "");
  // The daemon keeps its own.
  EXPECT_STREQ(std::getenv("TOLVANE_API_URL"), "https://api.test");
  UnsetVariable("TOLVANE_REPORT_DSN");
  UnsetVariable("TOLVANE_API_URL");
  UnsetVariable("NOT_TOLVANE_SETTING");
}

// Makes a pipe that holds `text` the daemon's standard input until the
// object goes.
class InputFrom {
 public:
  explicit InputFrom(const std::string& text) {
#ifdef _WIN32
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    DWORD written = 0;
    WriteFile(write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(write);
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read);
    read_ = read;
#else
    int input[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(input[1]);
    saved_ = ::dup(STDIN_FILENO);
    EXPECT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    ::close(input[0]);
#endif
  }
  ~InputFrom() {
#ifdef _WIN32
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(read_);
#else
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE saved_ = nullptr;
  HANDLE read_ = nullptr;
#else
  int saved_ = -1;
#endif
};

TEST(StartProcessTest, DetachedProgramGetsItsArgumentsAndTheDaemonsInput) {
  // The installer reads the daemon's standard input, here a pipe that
  // holds one line.
  testing_support::TempDir dir;
  const std::string out = dir.File("out");
  tolvane::Result<int> started = 0;
  {
    InputFrom input("from the daemon\n");
    started = platform::StartDetached(SPAWN_HELPER, {"tolvane-setup-5.0.40.exe", "input", out});
  }
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ReadFile(out), "from the daemon\ntolvane-setup-5.0.40.exe\n");
}

#ifdef _WIN32
// The start that an installer asking for administrator rights takes, through
// the shell's consent prompt (which Wine, running everything elevated,
// never shows): the program gets its arguments, its own path first.
TEST(StartProcessTest, StartThroughTheShellPassesTheArguments) {
  testing_support::TempDir dir;
  const std::string out = dir.File("out");
  auto started =
      platform::windows::StartThroughShell(SPAWN_HELPER, {"args-to", out, "--updated", "two words"});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_GT(*started, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ReadFile(out), "--updated|two words|");
}
#endif

TEST(StartProcessTest, RunsInItsWorkingFolder) {
  testing_support::TempDir dir;
  platform::StartOptions options = Helper({"cwd"});
  options.working_folder = dir.Path().string();
  EXPECT_TRUE(std::filesystem::equivalent(Output(options), dir.Path()));
}

TEST(StartProcessTest, RelativeProgramIsTakenFromTheDaemonsFolderNotTheChilds) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "miners" / "x");
  std::filesystem::create_directories(dir.Path() / "elsewhere");
  const std::string tool = (std::filesystem::path("miners") / "x" /
                            std::filesystem::path(SPAWN_HELPER).filename())
                               .string();
  std::filesystem::copy_file(SPAWN_HELPER, dir.Path() / tool);
  std::filesystem::permissions(dir.Path() / tool, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);

  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  platform::StartOptions options = Helper({"cwd"});
  options.program = tool;
  options.working_folder = dir.File("elsewhere");
  std::string text = Output(options);
  std::filesystem::current_path(previous);

  EXPECT_TRUE(std::filesystem::equivalent(text, dir.Path() / "elsewhere")) << text;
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
    options.program = SPAWN_HELPER;
    options.args = {"status", "0"};
    change(options);
    return options;
  };
  // The system's texts differ between Windows versions and Wine: on
  // Windows only the context before them is compared.
  const std::string missing = dir.File("prog.exe");
#ifdef _WIN32
  const int not_found = ERROR_FILE_NOT_FOUND;
  const int not_a_program = ERROR_BAD_EXE_FORMAT;
  const int folder_not_found = ERROR_PATH_NOT_FOUND;
  const std::string not_found_text;
  const std::string not_a_program_text;
  const std::string folder_not_found_text;
#else
  const int not_found = ENOENT;
  const int not_a_program = EACCES;
  const int folder_not_found = ENOENT;
  const std::string not_found_text = "No such file or directory";
  const std::string not_a_program_text = "Permission denied";
  const std::string folder_not_found_text = not_found_text;
#endif
  std::vector<Case> cases = {
      {"missing path", with([&](auto& o) { o.program = missing; }), not_found,
       "fork/exec " + missing + ": " + not_found_text},
      {"not on PATH", with([](auto& o) { o.program = "no-such-program-tolvane"; }), not_found,
       "exec: \"no-such-program-tolvane\": executable file not found in $PATH"},
      {"not a program", with([&](auto& o) { o.program = not_executable; }), not_a_program,
       "fork/exec " + not_executable + ": " + not_a_program_text},
      {"missing working folder",
       with([&](auto& o) { o.working_folder = dir.File("gone"); }), not_found,
       "chdir " + dir.File("gone") + ": " + not_found_text},
      {"output file in a missing folder",
       with([&](auto& o) {
         o.output = platform::OutputTarget::File(dir.File("gone") + "/log.txt");
       }),
       folder_not_found, "open " + dir.File("gone") + "/log.txt: " + folder_not_found_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = platform::StartProcess(c.options);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Code(), c.code);
    EXPECT_THAT(started.error().Message(), StartsWith(c.text_start));
  }
#ifndef _WIN32
  // A failed start leaves no child behind to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

#ifdef _WIN32
TEST(StartProcessTest, ChildInheritsNoHandleOfTheDaemon) {
  // An inheritable handle of the daemon's, as a library might leave one:
  // only the streams named for the child may cross.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE leaked = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(leaked, nullptr);
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(leaked));
  EXPECT_EQ(Output(Helper({"handle", value})), "closed");
  CloseHandle(leaked);
}
#else
TEST(StartProcessTest, ChildGetsNoDescriptorOfTheDaemonButNullInput) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 47), 47);
  ::close(leaked);

  platform::StartOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "if [ -e /proc/self/fd/47 ]; then echo fd47 open; else echo fd47 closed; fi; "
                  "readlink /proc/self/fd/0"};
  options.output = platform::OutputTarget::Pipe();
  EXPECT_EQ(Output(options), "fd47 closed\n/dev/null\n");
  ::close(47);
}

// Signal dispositions, process groups and sessions are Unix matters; on
// Windows the child's own job stands for its group (ProcessGroupTest).
TEST(StartProcessTest, ChildStartsWithDefaultSignalHandling) {
  // A daemon that ignores a signal must not pass that on: the miner would
  // then survive being told to stop.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  auto started = platform::StartProcess(Helper({"sleep", "5000"}));
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  ::kill(started->pid, SIGTERM);
  auto status = WaitFor(started->pid);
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
    platform::StartOptions options = Helper({"sleep", "5000"});
    options.output = platform::OutputTarget::Discard();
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
#endif

TEST(StartProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // On Linux the kernel's parent-death signal follows the forking thread;
  // a child started from a request thread must not die when that thread
  // ends.
  int pid = 0;
  std::thread([&pid] {
    platform::StartOptions options = Helper({"sleep", "5000"});
    options.output = platform::OutputTarget::Discard();
    auto started = platform::StartProcess(options);
    if (started) pid = started->pid;
  }).join();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(WaitFor(pid, 300ms).has_value()) << "child ended with its starting thread";
  KillAndReap(pid);
}

// Bare names are looked up in the absolute folders of the search path
// only: an empty or relative entry would mean the working folder.
TEST(LookPathTest, TakesAbsoluteFoldersInOrderOnly) {
  testing_support::TempDir first;
  testing_support::TempDir second;
#ifdef _WIN32
  const char separator = ';';
  const std::string tool_file = "tool.exe";
#else
  const char separator = ':';
  const std::string tool_file = "tool";
#endif
  for (const auto* dir : {&first, &second}) {
    std::string tool = dir->File(tool_file);
    std::ofstream(tool) << "#!/bin/sh\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
  }
  std::ofstream(first.File("plain")) << "not a program\n";
  std::filesystem::create_directories(second.Path() / "folder");

  auto found =
      platform::LookPath("tool", second.Path().string() + separator + first.Path().string());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(std::filesystem::equivalent(*found, second.File(tool_file))) << *found;
#ifdef _WIN32
  // A name given with its extension is taken as it stands.
  auto named = platform::LookPath("tool.exe", first.Path().string());
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_TRUE(std::filesystem::equivalent(*named, first.File(tool_file)));
#endif

  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(first.Path());
  std::string relative = std::filesystem::relative(second.Path()).string();
  const std::string sep(1, separator);
  for (const std::string& search :
       {std::string(""), std::string("."), sep, relative, "." + sep + relative + sep}) {
    SCOPED_TRACE("PATH=" + search);
    auto refused = platform::LookPath("tool", search);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "exec: \"tool\": executable file not found in $PATH");
    EXPECT_EQ(refused.error().Code(), 2);
  }
  std::filesystem::current_path(previous);

  for (const std::string name : {"plain", "folder", "", "../tool"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(
        platform::LookPath(name, first.Path().string() + separator + second.Path().string()));
  }
}

TEST(RunForOutputTest, CollectsTheOutputOfAProgramThatEnds) {
  platform::StartOptions options = Helper({"print", "line one", "noise"});
  options.error = platform::OutputTarget::Discard();
  auto output = platform::RunForOutput(options);
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(*output, Line("line one"));

  // More than a pipe holds arrives whole.
  auto large = platform::RunForOutput(Helper({"zeros", "1000000"}));
  ASSERT_TRUE(large) << large.error().Message();
  EXPECT_EQ(large->size(), 1000000u);
}

TEST(RunForOutputTest, FailuresSayHowTheProgramEnded) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    platform::RunLimits limits;
    std::string error;
  };
  const platform::RunLimits quick{std::chrono::milliseconds(300)};
  const std::string program = SPAWN_HELPER;
  testing_support::TempDir dir;
  // The program that leaves a child behind must have started it before
  // its limit: a start and then another, each as slow as a start of the
  // program takes on this machine now (seconds under Wine on a loaded
  // one), with room to spare.
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::RunForOutput(Helper({"zeros", "1", "0"})));
  auto one_start = std::chrono::steady_clock::now() - begun;
  const auto spawn_limit = std::max(
      3s, std::chrono::ceil<std::chrono::seconds>(one_start * 6));
#ifdef _WIN32
  const std::string crashed = "exit status 3221225477";
#else
  const std::string crashed = "signal: segmentation fault";
#endif
  for (const Case& c : std::vector<Case>{
           {"exit status", {"zeros", "10", "3"}, {}, "exit status 3"},
           {"crash", {"crash"}, {}, crashed},
           {"hangs", {"sleep", "60000"}, quick, program + ": no end after 300ms, killed"},
           {"closes its output but stays",
            {"close-and-sleep", "60000"},
            quick,
            program + ": no end after 300ms, killed"},
           {"leaves a child holding the output",
            {"spawn", dir.File("pid"), "print"},
            {spawn_limit},
            program + ": no end after " + std::to_string(spawn_limit.count()) + "s, killed"},
           {"too much output",
            {"forever"},
            {std::chrono::seconds(10), 100000},
            program + ": more than 100000 bytes of output, killed"},
       }) {
    SCOPED_TRACE(c.name);
    auto output = platform::RunForOutput(Helper(c.args), c.limits);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().Message(), c.error);
  }
  // What the program left behind was ended with it.
  std::ifstream pid_file(dir.File("pid"));
  int left_behind = 0;
  pid_file >> left_behind;
  ASSERT_GT(left_behind, 0);
  auto still_running = [left_behind] {
    auto opened = platform::OpenProcess(left_behind);
    return opened && opened->ExitCode().value_or(0) == platform::kStillActive;
  };
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (still_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(still_running()) << "the child the program left behind runs on";
#ifndef _WIN32
  // Every child was reaped.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
  platform::StartOptions missing_program = Helper({});
  missing_program.program = "no-such-program-tolvane";
  auto missing = platform::RunForOutput(missing_program);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), 2);
}

// The helper plays the daemon: it binds its children to its life and
// starts one. The test then watches what becomes of the child when the
// helper ends, exits or is killed from outside. On Linux this process
// adopts the orphans (subreaper), so it can see how they end.
class KillOnCloseTest : public ::testing::Test {
 protected:
#ifndef _WIN32
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
#endif

  // Starts the helper as the daemon in `mode`, its output to a pipe.
  static tolvane::Result<platform::StartedProcess> StartHelper(std::vector<std::string> args) {
    platform::StartOptions options = Helper(std::move(args));
    options.error = platform::OutputTarget::Inherit();
    auto helper = platform::StartProcess(options);
    EXPECT_TRUE(helper.has_value()) << helper.error().Message();
    return helper;
  }

  // Reads the pids the helper prints on its first line. Only that line is
  // read: a detached child keeps the helper's output open.
  static std::vector<int> FirstLinePids(int fd) {
    std::string line;
    char c = 0;
    while (ReadSome(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    std::vector<int> pids;
    std::istringstream in(line);
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // A child the helper started, watched from here.
  struct Watched {
    int pid = 0;
    platform::Process handle;  // opened while it surely runs
  };

  static std::vector<Watched> Watch(const std::vector<int>& pids) {
    std::vector<Watched> watched;
    for (int pid : pids) {
      auto opened = platform::OpenProcess(pid);
      EXPECT_TRUE(opened.has_value()) << opened.error().Message();
      watched.push_back({pid, opened ? std::move(*opened) : platform::Process()});
    }
    return watched;
  }

  // Whether the child has ended within `limit`; on Linux it was killed.
  static bool Ends(const Watched& child, std::chrono::milliseconds limit = kPatience) {
#ifdef _WIN32
    auto ended = WaitFor(child.pid, limit);
    return ended.has_value() && *ended != static_cast<int>(platform::kStillActive);
#else
    auto status = WaitFor(child.pid, limit);
    if (!status) return false;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    return true;
#endif
  }

  // Runs the helper to its end and returns the child it started.
  Watched RunDaemon(const std::string& mode) {
    auto helper = StartHelper({mode, SPAWN_HELPER, "sleep", "10000"});
    if (!helper) return {};
    auto watched = Watch(FirstLinePids(helper->output.Get()));
    EXPECT_TRUE(EndedWithStatus(WaitFor(helper->pid), 0));
    EXPECT_EQ(watched.size(), 1u);
    if (watched.empty()) return {};
    return std::move(watched.front());
  }

  // Starts the helper in a mode where it stays, and watches the children
  // whose pids it prints; returns the helper's pid.
  std::pair<int, std::vector<Watched>> StartStayingDaemon(const std::string& mode) {
    auto daemon = StartHelper({mode, SPAWN_HELPER, "sleep", "10000"});
    std::vector<Watched> children;
    if (daemon) children = Watch(FirstLinePids(daemon->output.Get()));
    return std::make_pair(daemon ? daemon->pid : 0, std::move(children));
  }

  static void KillFromOutside(int pid) {
    auto daemon = platform::OpenProcess(pid);
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
    ASSERT_TRUE(daemon->Terminate().has_value());
    WaitFor(pid);
  }
};

TEST_F(KillOnCloseTest, ChildDiesWithTheDaemon) {
  Watched child = RunDaemon("bind");
  ASSERT_GT(child.pid, 0);
  EXPECT_TRUE(Ends(child)) << "child outlived the daemon";
}

TEST_F(KillOnCloseTest, ChildDiesWhenTheDaemonIsKilled) {
  auto [daemon, children] = StartStayingDaemon("stay");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_FALSE(Ends(children[0], 200ms)) << "the child runs while the daemon does";
  KillFromOutside(daemon);
  EXPECT_TRUE(Ends(children[0])) << "child outlived the killed daemon";
}

TEST_F(KillOnCloseTest, DetachedChildOutlivesTheKilledDaemonWhileABoundOneDies) {
  auto [daemon, children] = StartStayingDaemon("pair");
  ASSERT_EQ(children.size(), 2u);
  const Watched& bound = children[0];
  const Watched& detached = children[1];
#ifndef _WIN32
  EXPECT_EQ(::getsid(detached.pid), detached.pid)
      << "the detached child leads a session of its own";
#endif
  KillFromOutside(daemon);
  EXPECT_TRUE(Ends(bound)) << "bound child outlived the killed daemon";
  EXPECT_FALSE(WaitFor(detached.pid, 300ms).has_value()) << "detached child died with the daemon";
  KillAndReap(detached.pid);
}

TEST_F(KillOnCloseTest, WhatAChildStartedEndsWithItWhenTheDaemonExits) {
  testing_support::TempDir dir;
  const std::string flag = dir.File("exit");
  const std::string pid_file = dir.File("pid");
  auto daemon = StartHelper({"exit", flag, SPAWN_HELPER, "spawn", pid_file, "wait"});
  ASSERT_TRUE(daemon.has_value());
  auto children = Watch(FirstLinePids(daemon->output.Get()));
  ASSERT_EQ(children.size(), 1u);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  int grandchild_pid = 0;
  std::ifstream(pid_file) >> grandchild_pid;
  ASSERT_GT(grandchild_pid, 0);
  auto grandchild = Watch({grandchild_pid});
#ifndef _WIN32
  EXPECT_EQ(::getpgid(grandchild_pid), children[0].pid) << "the child's children join its group";
#endif

  std::ofstream(flag) << "";
  EXPECT_TRUE(EndedWithStatus(WaitFor(daemon->pid), 0));
  for (const Watched* watched : {&children[0], &grandchild[0]}) {
    EXPECT_TRUE(Ends(*watched)) << watched->pid << " outlived the daemon's exit";
  }
}

TEST_F(KillOnCloseTest, BreakawayChildOutlivesTheDaemon) {
  Watched child = RunDaemon("breakaway");
  ASSERT_GT(child.pid, 0);
  EXPECT_FALSE(WaitFor(child.pid, 300ms).has_value()) << "breakaway child died with the daemon";
  KillAndReap(child.pid);
}

}  // namespace
