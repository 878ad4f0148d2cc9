#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/common/process_parts.h"
#include "platform/os_error.h"

extern char** environ;

namespace platform {
namespace {

// The kernel ties a child's death signal to the thread that forked it, not
// to the process: a child forked by a short-lived thread (a web request, an
// update task) would be killed as soon as that thread ends. Every fork
// therefore happens on this one thread, which lives as long as the process.
class Launcher {
 public:
  static Launcher& Instance() {
    // Never destroyed: the thread must outlive every other user, static
    // destructors included.
    static Launcher* launcher = new Launcher();
    return *launcher;
  }

  template <class R>
  R Run(std::function<R()> job) {
    // Shared, so that the task outlives its last use on this thread even
    // after the caller has its result and returns.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    wakeup_.notify_one();
    return result.get();
  }

 private:
  Launcher() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    // Signals sent to the process are better handled by the threads that
    // expect them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wakeup_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::function<void()>> jobs_;
};

enum class ChildStep : int { kSetUp = 1, kChdir = 2, kExec = 3 };

struct ChildFailure {
  ChildStep step;
  int err;
};

// Everything the child needs, prepared before the fork: between fork and
// exec only async-signal-safe calls are allowed, so nothing there may
// allocate.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  const char* working_folder = nullptr;  // null: stay
  int stdin_fd = -1;                     // -1: inherit
  int stdout_fd = -1;                    // -1: inherit
  int stderr_fd = -1;                    // -1: inherit
  bool stderr_follows_stdout = false;
  bool bind_to_parent = true;
  bool new_session = false;
  bool new_process_group = true;
  pid_t parent = 0;
  int report_fd = -1;
  int max_fd = 0;
};

[[noreturn]] void ChildFail(int report_fd, ChildStep step, int err) {
  ChildFailure failure{step, err};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Drops the daemon's settings from the child's copy of the environment,
// in place: nothing may be allocated here.
void WithholdDaemonSettings() {
  const std::string_view prefix = kDaemonSettingsPrefix;
  char** kept = environ;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (::strncmp(*entry, prefix.data(), prefix.size()) != 0) *kept++ = *entry;
  }
  *kept = nullptr;
}

// dup2 onto a standard stream. The plan's descriptors are all above 2, so
// no source is overwritten before it is used.
void Place(int from, int to, int report_fd) {
  if (::dup2(from, to) < 0) ChildFail(report_fd, ChildStep::kSetUp, errno);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  if (plan.bind_to_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(plan.report_fd, ChildStep::kSetUp, errno);
    // The parent may have ended between the fork and the prctl, and then
    // the signal never comes.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.new_session) {
    if (::setsid() < 0) ChildFail(plan.report_fd, ChildStep::kSetUp, errno);
  } else if (plan.new_process_group) {
    if (::setpgid(0, 0) != 0) ChildFail(plan.report_fd, ChildStep::kSetUp, errno);
  }

  // The forking thread blocks every signal, and handlers or ignored signals
  // of the daemon must not shape the child's behaviour.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.stdin_fd >= 0) Place(plan.stdin_fd, STDIN_FILENO, plan.report_fd);
  if (plan.stdout_fd >= 0) Place(plan.stdout_fd, STDOUT_FILENO, plan.report_fd);
  if (plan.stderr_follows_stdout) {
    Place(STDOUT_FILENO, STDERR_FILENO, plan.report_fd);
  } else if (plan.stderr_fd >= 0) {
    Place(plan.stderr_fd, STDERR_FILENO, plan.report_fd);
  }

  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
    ChildFail(plan.report_fd, ChildStep::kChdir, errno);
  }

  // Nothing but the standard streams may cross the exec. The report pipe is
  // close-on-exec already and stays usable until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  WithholdDaemonSettings();
  ::execve(plan.path, plan.argv, environ);
  ChildFail(plan.report_fd, ChildStep::kExec, errno);
}

tolvane::Result<std::string> ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (ec) return tolvane::Fail(OsError("fork/exec " + program, ec.value()));
    return absolute.string();
  }
  return LookPath(program);
}

// Keeps a prepared descriptor off 0, 1 and 2, which the child overwrites.
tolvane::Result<UniqueFd> AboveStandardStreams(UniqueFd fd, const std::string& context) {
  if (fd.Get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return tolvane::Fail(OsError(context, errno));
  return UniqueFd(moved);
}

struct PreparedTarget {
  UniqueFd child_end;   // what the child's stream becomes; invalid: inherit
  UniqueFd parent_end;  // read end of a pipe
};

tolvane::Result<PreparedTarget> Prepare(const OutputTarget& target, const std::string& program) {
  PreparedTarget prepared;
  switch (target.kind) {
    case OutputTarget::Kind::kInherit:
    case OutputTarget::Kind::kSameAsOutput:
      return prepared;
    case OutputTarget::Kind::kDiscard: {
      int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return tolvane::Fail(OsError("open /dev/null", errno));
      prepared.child_end.Reset(fd);
      break;
    }
    case OutputTarget::Kind::kFile: {
      int fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return tolvane::Fail(OsError("open " + target.path, errno));
      prepared.child_end.Reset(fd);
      break;
    }
    case OutputTarget::Kind::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return tolvane::Fail(OsError("fork/exec " + program, errno));
      prepared.parent_end.Reset(fds[0]);
      prepared.child_end.Reset(fds[1]);
      break;
    }
  }
  auto moved = AboveStandardStreams(std::move(prepared.child_end), "fork/exec " + program);
  if (!moved) return tolvane::Fail(moved.error());
  prepared.child_end = std::move(*moved);
  return prepared;
}

int MaxFd() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

pid_t WaitChild(pid_t pid) {
  for (;;) {
    pid_t done = ::waitpid(pid, nullptr, 0);
    if (done >= 0 || errno != EINTR) return done;
  }
}

// Kills a started child that has not been reaped yet, with its process
// group, and reaps it. While the child is unreaped its id cannot name
// another process, so the group signal cannot hit a stranger.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  WaitChild(pid);
}

}  // namespace

tolvane::Result<std::string> LookPath(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  return LookPath(name, env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin");
}

tolvane::Result<std::string> LookPath(const std::string& name, const std::string& search_path) {
  return process_parts::LookPathIn(
      name, search_path, ':', "/", [](const std::string& dir) { return dir.front() == '/'; },
      [&name](const std::string& dir) -> std::optional<std::string> {
        std::string candidate = dir + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
        return std::nullopt;
      },
      ENOENT);
}

tolvane::Result<StartedProcess> StartProcess(const StartOptions& options) {
  auto path = ResolveProgram(options.program);
  if (!path) return tolvane::Fail(path.error());
  const std::string failing = "fork/exec " + *path;

  if (options.output.kind == OutputTarget::Kind::kSameAsOutput) {
    return tolvane::Fail(tolvane::Error(failing + ": standard output cannot follow itself")
                             .WithCode(EINVAL));
  }
  auto output = Prepare(options.output, *path);
  if (!output) return tolvane::Fail(output.error());
  auto error = Prepare(options.error, *path);
  if (!error) return tolvane::Fail(error.error());

  UniqueFd stdin_fd;
  if (!options.inherit_input) {
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) return tolvane::Fail(OsError("open /dev/null", errno));
    auto above = AboveStandardStreams(UniqueFd(null_in), failing);
    if (!above) return tolvane::Fail(above.error());
    stdin_fd = std::move(*above);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return tolvane::Fail(OsError(failing, errno));
  UniqueFd report_read(report[0]);
  auto report_write = AboveStandardStreams(UniqueFd(report[1]), failing);
  if (!report_write) return tolvane::Fail(report_write.error());

  std::vector<std::string> arg_texts;
  arg_texts.reserve(options.args.size() + 1);
  arg_texts.push_back(options.arg0.empty() ? options.program : options.arg0);
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.working_folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  plan.stdin_fd = stdin_fd.Valid() ? stdin_fd.Get() : -1;
  plan.stdout_fd = output->child_end.Valid() ? output->child_end.Get() : -1;
  plan.stderr_follows_stdout = options.error.kind == OutputTarget::Kind::kSameAsOutput;
  plan.stderr_fd = error->child_end.Valid() ? error->child_end.Get() : -1;
  plan.bind_to_parent = !options.breakaway;
  plan.new_session = options.breakaway;
  plan.new_process_group = options.new_process_group;
  plan.parent = ::getpid();
  plan.report_fd = report_write->Get();
  plan.max_fd = MaxFd();

  struct Forked {
    pid_t pid;
    int err;
  };
  Forked forked = Launcher::Instance().Run<Forked>([&plan]() -> Forked {
    pid_t pid = ::fork();
    if (pid == 0) RunChild(plan);
    return {pid, pid < 0 ? errno : 0};
  });
  if (forked.pid < 0) return tolvane::Fail(OsError(failing, forked.err));

  // The parent's copies of the child's ends must go, or the report pipe and
  // the output pipes never reach end-of-file.
  report_write->Reset();
  output->child_end.Reset();
  error->child_end.Reset();
  stdin_fd.Reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_read.Get(), reinterpret_cast<char*>(&failure) + got,
                       sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    StartedProcess started;
    started.pid = forked.pid;
    started.output = std::move(output->parent_end);
    started.error = std::move(error->parent_end);
    return started;
  }

  WaitChild(forked.pid);
  if (got < sizeof failure) {
    return tolvane::Fail(tolvane::Error(failing + ": child ended before exec").WithCode(ECHILD));
  }
  if (failure.step == ChildStep::kChdir) {
    return tolvane::Fail(OsError("chdir " + options.working_folder, failure.err));
  }
  return tolvane::Fail(OsError(failing, failure.err));
}

tolvane::Result<std::string> RunForOutput(StartOptions options, const RunLimits& limits) {
  options.output = OutputTarget::Pipe();
  options.new_process_group = true;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  auto started = StartProcess(options);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  auto timed_out = [&] {
    KillAndReap(pid);
    return tolvane::Fail(process_parts::NoEndAfter(options.program, limits.timeout));
  };

  // Read to the end of the output; a grandchild that keeps the pipe open
  // counts as the program still running.
  std::string output;
  char buffer[16384];
  for (;;) {
    pollfd readable{started->output.Get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return timed_out();
    ssize_t n = ::read(started->output.Get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (output.size() > limits.max_output) {
      KillAndReap(pid);
      return tolvane::Fail(process_parts::TooMuchOutput(options.program, limits.max_output));
    }
  }

  // The output is closed; the program usually ends at once.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return tolvane::Fail(OsError("wait", errno));
    if (remaining_ms() == 0) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return tolvane::Fail("signal: " + text);
  }
  if (WEXITSTATUS(status) != 0) {
    return tolvane::Fail(tolvane::Error("exit status " + std::to_string(WEXITSTATUS(status)))
                             .WithCode(WEXITSTATUS(status)));
  }
  return output;
}

tolvane::Status KillChildrenOnClose() {
  int current = 0;
  if (::prctl(PR_GET_PDEATHSIG, &current) != 0) {
    return tolvane::Fail(OsError("prctl PR_GET_PDEATHSIG", errno));
  }
  // Start the forking thread now, while the start-up is still the only
  // thing running.
  Launcher::Instance();
  // What the children started end with the daemon too, when it ends
  // through exit() (a fatal failure included).
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(KillChildren); });
  return {};
}

tolvane::Result<int> StartDetached(const std::string& program,
                                   const std::vector<std::string>& argv) {
  return process_parts::StartBreakingAway(program, argv);
}

}  // namespace platform
