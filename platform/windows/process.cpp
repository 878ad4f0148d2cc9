// Process control on Windows is not implemented yet: the daemon's portable
// core links against it, and every call fails with the system's "not
// implemented" error, so nothing is started or pretended to be running.
#include "platform/process.h"

#include "platform/windows/not_yet.h"

namespace platform {

using windows::NotYet;

struct Process::State {
  int pid = 0;
};

tolvane::Result<std::string> LookPath(const std::string&) { return tolvane::Fail(NotYet("LookPath")); }

tolvane::Result<std::string> LookPath(const std::string&, const std::string&) {
  return tolvane::Fail(NotYet("LookPath"));
}

tolvane::Result<StartedProcess> StartProcess(const StartOptions&) {
  return tolvane::Fail(NotYet("StartProcess"));
}

tolvane::Result<std::string> RunForOutput(StartOptions, const RunLimits&) {
  return tolvane::Fail(NotYet("RunForOutput"));
}

tolvane::Status KillChildrenOnClose() { return tolvane::Fail(NotYet("KillChildrenOnClose")); }

Process::Process() = default;
Process::Process(std::shared_ptr<State> state, bool owner) : state_(std::move(state)), owner_(owner) {}
Process::~Process() = default;
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;

int Process::Pid() const { return state_ ? state_->pid : 0; }

tolvane::Result<int64_t> Process::CreationTime() const {
  return tolvane::Fail(NotYet("Process::CreationTime"));
}

tolvane::Result<uint32_t> Process::ExitCode() const {
  return tolvane::Fail(NotYet("Process::ExitCode"));
}

tolvane::Result<int64_t> Process::ExitTime() const {
  return tolvane::Fail(NotYet("Process::ExitTime"));
}

tolvane::Status Process::Terminate() const { return tolvane::Fail(NotYet("Process::Terminate")); }

tolvane::Result<Process> StartOwnedProcess(const StartOptions&) {
  return tolvane::Fail(NotYet("StartOwnedProcess"));
}

tolvane::Result<Process> OpenProcess(int) { return tolvane::Fail(NotYet("OpenProcess")); }

tolvane::Result<int> StartDetached(const std::string&, const std::vector<std::string>&) {
  return tolvane::Fail(NotYet("StartDetached"));
}

}  // namespace platform
