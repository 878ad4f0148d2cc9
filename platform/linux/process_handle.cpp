// Process handles on Linux.
//
// A Windows process handle keeps the process object alive: its pid cannot
// be taken by another process and its exit code and times stay readable
// until the last handle is closed. The Linux pieces that give the same:
//  - a child that has ended stays a zombie until it is reaped, its pid
//    reserved and its status readable (waitid with WNOWAIT reads it without
//    reaping). So the daemon's own children are reaped only when their
//    owning handle goes, by a registry that every handle on them shares.
//  - a pidfd is bound to one process and never reaches a later process with
//    the same pid; it becomes readable when the process ends, which lets
//    one watcher thread note the exit time as it happens and reap children
//    whose owner has already gone.
//  - the start time in /proc/<pid>/stat stands in for the creation time.
//  - SIGKILL cannot carry an exit code: the registry remembers that the
//    daemon terminated the child and reports 1, as TerminateProcess(h, 1)
//    would.
//  - a job object ends a whole tree of processes. A child here leads a
//    process group of its own, which the processes it starts join, and the
//    group is signalled with it. The group's id is the child's pid, which
//    stays reserved while the child is not reaped: the group is only ever
//    signalled before that, so the signal cannot reach a stranger that got
//    the same number later.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "platform/common/process_parts.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace platform {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int64_t Nanos(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The wall-clock instant of the boot, taken once: start times count from
// the boot, and a value derived afresh on every call would move with every
// adjustment of the wall clock and break the comparison of creation times.
int64_t BootMillis() {
  static const int64_t boot = (Nanos(CLOCK_REALTIME) - Nanos(CLOCK_BOOTTIME)) / 1'000'000;
  return boot;
}

// What the "stat" file of a /proc folder tells of a process.
struct Stat {
  int64_t group = 0;     // field 5, the process group
  int64_t creation = 0;  // field 22, as Unix milliseconds
};

tolvane::Result<Stat> ReadStat(int proc_dir, int pid) {
  const std::string context = fmt::format("creation time of process {}", pid);
  int fd = ::openat(proc_dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tolvane::Fail(OsError(context, errno == ENOENT ? ESRCH : errno));
  UniqueFd file(fd);
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tolvane::Fail(OsError(context, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after its closing parenthesis are plain.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return tolvane::Fail(OsError(context, EIO));
  ++at;
  Stat stat;
  // Each step finds the blank before the next field.
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at + 1);
    if (at == std::string::npos) return tolvane::Fail(OsError(context, EIO));
    if (field + 1 == 5) stat.group = std::strtoll(text.c_str() + at + 1, nullptr, 10);
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(text.c_str() + at + 1, &end, 10);
  if (end == text.c_str() + at + 1) return tolvane::Fail(OsError(context, EIO));
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  stat.creation = BootMillis() + static_cast<int64_t>(
                                     ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
  return stat;
}

// The process's start time from the "stat" file of its /proc folder, as
// Unix milliseconds.
tolvane::Result<int64_t> CreationMillis(int proc_dir, int pid) {
  auto stat = ReadStat(proc_dir, pid);
  if (!stat) return std::unexpected(stat.error());
  return stat->creation;
}

UniqueFd OpenProcDir(int pid) {
  return UniqueFd(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

tolvane::Error NotRunning(int pid) {
  return tolvane::Error(fmt::format("process {} is still running", pid)).WithCode(EAGAIN);
}

}  // namespace

struct Process::State {
  int pid = 0;
  UniqueFd pidfd;
  int64_t creation = 0;
  // Started by the daemon: its status is readable and the registry reaps it.
  bool child = false;
  // A child that leads a process group of its own.
  bool own_group = false;
  // A child that ends when the daemon ends (it did not break away).
  bool bound = false;

  // The rest belongs to the registry's lock.
  struct End {
    int code;    // CLD_EXITED, CLD_KILLED or CLD_DUMPED
    int status;  // the exit status or the signal
  };
  std::optional<End> end;
  int64_t exit_time = 0;
  bool terminated = false;
  bool released = false;  // the owning handle has gone
  bool reaped = false;
};

namespace {

using State = Process::State;

// The daemon's own children until they are reaped, and the thread that
// watches them end.
class Registry {
 public:
  static Registry& Instance() {
    // Never destroyed: handles may outlive static destructors.
    static Registry* registry = Made(new Registry());
    return *registry;
  }

  // The registry when one was made; none before the first child.
  static Registry* IfMade() { return made_.load(); }

  std::mutex mutex;

  tolvane::Status Add(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(state->pid);
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, state->pidfd.Get(), &event) != 0) {
      return tolvane::Fail(OsError(fmt::format("watch process {}", state->pid), errno));
    }
    children_[state->pid] = state;
    return {};
  }

  std::shared_ptr<State> Find(int pid) {
    std::lock_guard lock(mutex);
    auto it = children_.find(pid);
    return it == children_.end() ? nullptr : it->second;
  }

  // Notes the end of a child when it has ended, without reaping it.
  // Returns whether it has ended. Needs the lock.
  tolvane::Result<bool> Check(State& state) {
    if (state.end) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return tolvane::Fail(OsError(fmt::format("status of process {}", state.pid), errno));
    }
    if (info.si_pid != state.pid) return false;
    state.end = State::End{info.si_code, info.si_status};
    state.exit_time = tolvane::SystemMillis();
    // Level-triggered: an ended child would wake the watcher for ever.
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, state.pidfd.Get(), nullptr);
    return true;
  }

  // The owning handle has gone. Needs no lock.
  void Release(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex);
    state->released = true;
    auto ended = Check(*state);
    if (!ended || *ended) Reap(*state);
  }

  // Kills every child that ends with the daemon, with its group.
  void KillBound() {
    std::lock_guard lock(mutex);
    for (const auto& [pid, state] : children_) {
      if (!state->bound || state->reaped) continue;
      KillGroup(*state);
      PidfdSendSignal(state->pidfd.Get(), SIGKILL);
    }
  }

  // Needs the lock, and the child not reaped yet.
  static void KillGroup(const State& state) {
    if (state.own_group) ::kill(-state.pid, SIGKILL);
  }

 private:
  static Registry* Made(Registry* registry) {
    made_.store(registry);
    return registry;
  }

  Registry() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Watch(); }).detach();
  }

  // Needs the lock.
  void Reap(State& state) {
    if (state.reaped) return;
    // What the child started dies with it, while its group's id is still
    // reserved by the unreaped child.
    if (state.end) KillGroup(state);
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, state.pidfd.Get(), nullptr);
    while (::waitpid(state.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    state.reaped = true;
    children_.erase(state.pid);
  }

  void Watch() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_.Get(), events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex);
      for (int i = 0; i < n; ++i) {
        auto it = children_.find(static_cast<int>(events[i].data.u64));
        if (it == children_.end()) continue;
        std::shared_ptr<State> state = it->second;
        auto ended = Check(*state);
        if (!ended) {
          // Reaped behind the registry's back: nothing more to learn.
          ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, state->pidfd.Get(), nullptr);
        }
        if ((!ended || *ended) && state->released) Reap(*state);
      }
    }
  }

  static inline std::atomic<Registry*> made_{nullptr};

  UniqueFd epoll_;
  std::unordered_map<int, std::shared_ptr<State>> children_;
};

tolvane::Error EmptyHandle() { return tolvane::Error("no process").WithCode(EINVAL); }

}  // namespace

void process_parts::ReleaseOwned(const std::shared_ptr<Process::State>& state) {
  Registry::Instance().Release(state);
}

int Process::Pid() const { return state_ ? state_->pid : 0; }

tolvane::Result<int64_t> Process::CreationTime() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  return state_->creation;
}

tolvane::Result<uint32_t> Process::ExitCode() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  if (!state_->child) {
    pollfd ready{state_->pidfd.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) return kStillActive;
    return tolvane::Fail(OsError(fmt::format("exit code of process {}", state_->pid), ECHILD));
  }
  std::lock_guard lock(Registry::Instance().mutex);
  auto ended = Registry::Instance().Check(*state_);
  if (!ended) return tolvane::Fail(ended.error());
  if (!*ended) return kStillActive;
  const State::End& end = *state_->end;
  if (end.code == CLD_EXITED) return static_cast<uint32_t>(end.status);
  if (state_->terminated && end.status == SIGKILL) return 1;
  return static_cast<uint32_t>(128 + end.status);
}

tolvane::Result<int64_t> Process::ExitTime() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  if (!state_->child) {
    pollfd ready{state_->pidfd.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) return tolvane::Fail(NotRunning(state_->pid));
    return tolvane::Fail(OsError(fmt::format("exit time of process {}", state_->pid), ECHILD));
  }
  std::lock_guard lock(Registry::Instance().mutex);
  auto ended = Registry::Instance().Check(*state_);
  if (!ended) return tolvane::Fail(ended.error());
  if (!*ended) return tolvane::Fail(NotRunning(state_->pid));
  return state_->exit_time;
}

tolvane::Status Process::Terminate() const {
  if (!state_) return tolvane::Fail(EmptyHandle());
  const std::string context = fmt::format("kill process {}", state_->pid);
  if (!state_->child) {
    if (PidfdSendSignal(state_->pidfd.Get(), SIGKILL) != 0)
      return tolvane::Fail(OsError(context, errno));
    return {};
  }
  std::lock_guard lock(Registry::Instance().mutex);
  if (state_->reaped) return tolvane::Fail(OsError(context, ESRCH));
  // A child that has already ended keeps the code it ended with.
  if (!state_->end) state_->terminated = true;
  Registry::KillGroup(*state_);
  if (PidfdSendSignal(state_->pidfd.Get(), SIGKILL) != 0) {
    int err = errno;
    state_->terminated = false;
    return tolvane::Fail(OsError(context, err));
  }
  return {};
}

tolvane::Result<Process> StartOwnedProcess(const StartOptions& options) {
  if (options.output.kind == OutputTarget::Kind::kPipe ||
      options.error.kind == OutputTarget::Kind::kPipe) {
    return tolvane::Fail(
        tolvane::Error("fork/exec " + options.program + ": a handle takes no pipes")
            .WithCode(EINVAL));
  }
  auto started = StartProcess(options);
  if (!started) return tolvane::Fail(started.error());
  const int pid = started->pid;

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->child = true;
  state->bound = !options.breakaway;
  state->own_group = options.new_process_group && !options.breakaway;
  // The child is not reaped yet, so its pid cannot name another process.
  UniqueFd proc_dir = OpenProcDir(pid);
  auto creation = CreationMillis(proc_dir.Get(), pid);
  tolvane::Status watched;
  if (creation) {
    state->creation = *creation;
    state->pidfd.Reset(PidfdOpen(pid));
    watched = state->pidfd.Valid()
                  ? Registry::Instance().Add(state)
                  : tolvane::Fail(OsError(fmt::format("open process {}", pid), errno));
  }
  if (!creation || !watched) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tolvane::Fail(creation ? watched.error() : creation.error());
  }
  return Process(std::move(state), true);
}

tolvane::Result<Process> OpenProcess(int pid) {
  const std::string context = fmt::format("open process {}", pid);
  // 0 and negative numbers name process groups to the kernel, and the
  // daemon's own group among them.
  if (pid <= 0) return tolvane::Fail(OsError(context, EINVAL));
  if (auto child = Registry::Instance().Find(pid)) return Process(std::move(child), false);

  // Another process: its /proc folder stays bound to it, so reading the
  // start time before and after opening the pidfd proves that both belong
  // to the same process and not to a successor that took the pid.
  UniqueFd proc_dir = OpenProcDir(pid);
  if (!proc_dir.Valid()) return tolvane::Fail(OsError(context, errno == ENOENT ? ESRCH : errno));
  auto before = CreationMillis(proc_dir.Get(), pid);
  if (!before) return tolvane::Fail(OsError(context, before.error().Code().value_or(EIO)));
  auto state = std::make_shared<State>();
  state->pid = pid;
  state->creation = *before;
  state->pidfd.Reset(PidfdOpen(pid));
  if (!state->pidfd.Valid()) return tolvane::Fail(OsError(context, errno));
  auto after = CreationMillis(proc_dir.Get(), pid);
  if (!after) return tolvane::Fail(OsError(context, after.error().Code().value_or(EIO)));
  return Process(std::move(state), false);
}

void KillChildren() {
  if (Registry* registry = Registry::IfMade()) registry->KillBound();
}

std::vector<int> EndGroupLeftovers(int pid, int64_t created_at) {
  // A leader from before this boot: every number has been handed out anew
  // since.
  // The daemon's own group is never a leftover.
  if (pid <= 0 || created_at < BootMillis() || pid == ::getpgrp()) return {};
  std::vector<int> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long member = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || member <= 0) continue;
    UniqueFd dir(::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) continue;
    auto stat = ReadStat(dir.Get(), static_cast<int>(member));
    if (!stat || stat->group != pid) continue;
    // The number names another process now (the leader's or a member's
    // start lies before the leader's): the group is a stranger's.
    if ((member == pid && stat->creation != created_at) || stat->creation < created_at) {
      ::closedir(proc);
      return {};
    }
    members.push_back(static_cast<int>(member));
  }
  ::closedir(proc);
  // The number stays the group's while any member lives, so no stranger
  // can have taken it between the look and the signal.
  if (!members.empty()) ::kill(-pid, SIGKILL);
  return members;
}

}  // namespace platform
