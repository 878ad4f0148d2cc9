#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace platform {

// The error codes named below are Linux's (errno). On Windows a failure
// carries the system's error code of the same failure instead (2 for a
// missing program on both, ERROR_INVALID_PARAMETER for a pid that names no
// process, ERROR_INVALID_STATE for the exit time of a running one), and
// the notes on signals, sessions and reaping read: a console window of its
// own for a child whose streams are its own, a job object of its own in
// place of its process group, the daemon's kill-on-close job in place of
// the death signal.

// Where one of a child's output streams goes.
struct OutputTarget {
  enum class Kind {
    kDiscard,       // /dev/null
    kInherit,       // the daemon's own stream
    kFile,          // `path`, created or truncated, mode 0644
    kPipe,          // a pipe whose read end the caller gets
    kSameAsOutput,  // standard error only: wherever standard output goes
  };
  Kind kind = Kind::kDiscard;
  std::string path;

  static OutputTarget Discard() { return {Kind::kDiscard, {}}; }
  static OutputTarget Inherit() { return {Kind::kInherit, {}}; }
  static OutputTarget File(std::string path) { return {Kind::kFile, std::move(path)}; }
  static OutputTarget Pipe() { return {Kind::kPipe, {}}; }
  static OutputTarget SameAsOutput() { return {Kind::kSameAsOutput, {}}; }
};

struct StartOptions {
  // A path (a relative one is taken from the daemon's working folder at the
  // time of the start, not from `working_folder`), or a bare name looked up
  // on PATH (LookPath).
  std::string program;
  // The child's first argument (argv[0]); empty: `program` as given.
  std::string arg0;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The child's working folder; empty: the daemon's.
  std::string working_folder;
  OutputTarget output = OutputTarget::Discard();
  OutputTarget error = OutputTarget::SameAsOutput();
  // The child reads the daemon's own standard input instead of /dev/null.
  bool inherit_input = false;
  // The child leads a process group of its own, so that signals meant for
  // the daemon's group (a terminal's Ctrl-C) do not reach it, and so that
  // the processes it starts in turn can be ended with it.
  bool new_process_group = true;
  // The child must outlive the daemon (the installer): it is not bound to
  // the daemon's life and starts a session of its own.
  bool breakaway = false;
};

struct StartedProcess {
  int pid = 0;
  // Read ends of the pipes asked for; invalid otherwise.
  UniqueFd output;
  UniqueFd error;
};

// The names of the daemon's own settings in the environment begin with
// this. No child sees them: they point the daemon at its service and its
// error reporting, which are nothing of a miner's or a vendor tool's
// business.
inline constexpr std::string_view kDaemonSettingsPrefix = "TOLVANE_";

// Starts a child program. Standard input is /dev/null unless the options
// say otherwise, and the child inherits no descriptor of the daemon beyond
// its three standard streams. Its environment is the daemon's without the
// daemon's settings (kDaemonSettingsPrefix). Unless it breaks away, the
// child is bound to the daemon's life: it is killed when the daemon's
// process ends, however it ends.
//
// A failure carries the OS error code (errno) and reads "fork/exec <path>:
// <reason>", "chdir <folder>: <reason>", "open <file>: <reason>", or
// `exec: "<name>": executable file not found in $PATH`.
//
// The caller reaps the child (waitpid) once it has ended.
tolvane::Result<StartedProcess> StartProcess(const StartOptions& options);

// The program file that a bare name stands for: the first executable file
// of that name in the folders of `search_path` (PATH when not given), in
// order. Entries that are empty or relative are skipped, so a program is
// never taken from the working folder by accident. Fails with
// `exec: "<name>": executable file not found in $PATH` (ENOENT).
tolvane::Result<std::string> LookPath(const std::string& name);
tolvane::Result<std::string> LookPath(const std::string& name, const std::string& search_path);

// How a program run by RunForOutput may end.
struct RunLimits {
  // Still running after this long, the program is killed with its process
  // group and the run fails.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // More output than this kills it the same way.
  size_t max_output = 16 << 20;
};

// Starts a program (in a process group of its own, its standard output into
// a pipe), reads everything it writes there and waits for its end. Standard
// error goes where `options.error` says. Fails when the start fails, with
// "exit status <n>" when the program ends with a status other than 0, with
// "signal: <name>" when a signal ends it, and with "<program>: no end after
// <timeout>, killed" or "<program>: more than <n> bytes of output, killed".
tolvane::Result<std::string> RunForOutput(StartOptions options, const RunLimits& limits = {});

// Makes sure every child the daemon starts from now on dies with it (the
// daemon's stand-in for a kill-on-close job). Children that break away are
// left out. When the daemon ends through exit(), KillChildren runs as well.
// Fails with the OS error when the kernel cannot bind a child to its
// parent's life.
tolvane::Status KillChildrenOnClose();

// Ends at once every child started by StartOwnedProcess that is bound to
// the daemon's life and not collected yet, each with the process group it
// leads: what a kill-on-close job does to the whole tree of processes.
// Where the daemon ends by its own choice it calls this first; a child's
// own children would otherwise outlive it. Children that broke away are
// left alone. After a SIGKILL of the daemon nothing runs this: the
// children die with it, but what they started runs on.
void KillChildren();

// Ends what is left of the process group that the process `pid`, created at
// `created_at` (Unix milliseconds, as CreationTime gives it), led: a miner
// of a daemon that was killed is gone, but what it started runs on in its
// group. The group is ended (SIGKILL) only when it is surely that
// process's: its leader is gone or is that process, every member was
// started at or after `created_at`, and `created_at` lies in the system's
// present boot; a number taken again by another program is left alone.
// Returns the pids of the members it ended (none: nothing was done). On
// Windows nothing is left to end: the daemon's kill-on-close job ended the
// whole tree with the daemon.
std::vector<int> EndGroupLeftovers(int pid, int64_t created_at);

// The exit code a process reports while it still runs.
inline constexpr uint32_t kStillActive = 259;

// A handle on one OS process: a child the daemon started (StartOwnedProcess)
// or any process opened by its pid (OpenProcess). The handle stays bound to
// the process it was made for: once that process has ended, a new process
// that gets the same pid is never reached through it.
//
// A child started here stays known to the daemon, pid reserved and exit
// status readable, until the handle that StartOwnedProcess returned (its
// owner) is destroyed; the daemon then collects it, at once when it has
// ended, or as soon as it ends. Other handles on the same child (those from
// OpenProcess) share what is known of it, also after the owner has gone.
//
// Instants are Unix milliseconds. Handles may be used from any thread.
class Process {
 public:
  // An empty handle: Pid() is 0 and every query fails.
  Process();
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const;

  // When the OS created the process. The same value on every call and from
  // every handle on the process, so that a different value read for a pid
  // later means the pid now belongs to another process. On Linux: the
  // start time that /proc/<pid>/stat gives in clock ticks after boot (a
  // tick is 10 ms), placed on the wall clock by the boot instant the
  // daemon took once; a jump of the wall clock does not change it.
  tolvane::Result<int64_t> CreationTime() const;

  // kStillActive while the process runs; afterwards its exit code, as an
  // unsigned 32-bit number:
  //  - the status it passed to exit();
  //  - 1 when it was ended by Terminate (through any handle);
  //  - 128 + the signal's number when a signal ended it otherwise (a crash
  //    with SIGSEGV gives 139, an outside SIGKILL 137).
  // Only the daemon's own children have a readable exit code; for another
  // process that has ended, the error carries ECHILD.
  tolvane::Result<uint32_t> ExitCode() const;

  // When the process ended: for the daemon's own children the instant it
  // was first seen to have ended, which the daemon notices as it happens.
  // Fails (EAGAIN) while the process still runs, and (ECHILD) for another
  // process. Read it after ExitCode has shown the end.
  tolvane::Result<int64_t> ExitTime() const;

  // Ends the process at once (SIGKILL), without waiting for it; its exit
  // code then reads 1. A child of the daemon that leads a process group of
  // its own is ended with that group, so that what it started ends too.
  // Fails with ESRCH when the process has already been collected.
  tolvane::Status Terminate() const;

  // What every handle on one process shares; defined by the implementation.
  struct State;

 private:
  Process(std::shared_ptr<State> state, bool owner);
  friend tolvane::Result<Process> StartOwnedProcess(const StartOptions& options);
  friend tolvane::Result<Process> OpenProcess(int pid);

  std::shared_ptr<State> state_;
  bool owner_ = false;
};

// Starts a child like StartProcess (argv without a shell, no inherited
// descriptors, standard input from /dev/null, output and error as the
// options say, the daemon's environment without its settings and by
// default its working folder, bound to the daemon's life unless it breaks
// away) and returns the handle that owns it. Nobody else may reap it.
// When a child that leads a process group of its own has ended, the rest
// of its group is ended before the child is collected. Output and error
// cannot be pipes here (EINVAL). A failed start carries the OS error code,
// e.g. ENOENT (2) for a missing program.
tolvane::Result<Process> StartOwnedProcess(const StartOptions& options);

// Opens the process that has `pid` now. A child started by
// StartOwnedProcess is found as long as the daemon has not collected it,
// also after it has ended. Fails with EINVAL for a pid of 0 or below (which
// would address a process group), and with ESRCH when no such process
// exists.
tolvane::Result<Process> OpenProcess(int pid);

// Starts a program that must outlive the daemon (the installer): it breaks
// away from the daemon's life in a session and process group of its own,
// with the daemon's standard input, output and error. `argv` is its whole
// argument list, its first argument (argv[0]) included. The daemon
// collects it if it ends while the daemon still runs. Returns its pid.
tolvane::Result<int> StartDetached(const std::string& program,
                                   const std::vector<std::string>& argv);

}  // namespace platform
