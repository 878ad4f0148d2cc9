#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace platform {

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
  // The arguments after the program name.
  std::vector<std::string> args;
  // The child's working folder; empty: the daemon's.
  std::string working_folder;
  OutputTarget output = OutputTarget::Discard();
  OutputTarget error = OutputTarget::SameAsOutput();
  // The child leads a process group of its own, so that signals meant for
  // the daemon's group (a terminal's Ctrl-C) do not reach it.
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

// Starts a child program. Standard input is /dev/null, and the child
// inherits no descriptor of the daemon beyond its three standard streams.
// Unless it breaks away, the child is bound to the daemon's life: it is
// killed when the daemon's process ends, however it ends.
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
// left out. Fails with the OS error when the kernel cannot bind a child to
// its parent's life.
tolvane::Status KillChildrenOnClose();

}  // namespace platform
