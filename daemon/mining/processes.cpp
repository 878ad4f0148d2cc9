#include "daemon/mining/processes.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "common/log.h"
#include "common/text.h"
#include "daemon/catalogue/seed.h"
#include "daemon/miners/download.h"
#include "daemon/miners/miner.h"
#include "platform/path_text.h"

namespace mining {
namespace {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// Context + ": " + cause, as a failure.
std::unexpected<Error> Failed(std::string_view context, const Error& cause) {
  return tolvane::Fail(Error::Wrap(context, cause));
}

class SystemProcess final : public OsProcess {
 public:
  explicit SystemProcess(platform::Process process) : process_(std::move(process)) {}

  Result<int64_t> CreationTime() const override { return process_.CreationTime(); }
  Result<uint32_t> ExitCode() const override { return process_.ExitCode(); }
  Result<int64_t> ExitTime() const override { return process_.ExitTime(); }
  Status Terminate() const override { return process_.Terminate(); }

 private:
  platform::Process process_;
};

// The argument list as one log line: in square brackets, separated by
// blanks.
std::string ArgumentLine(const std::vector<std::string>& argv) {
  std::string line = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line + "]";
}

// The process row read back with what the start needs: its miner version
// with the miner, its combination with the elements, and its devices.
Result<std::shared_ptr<store::Process>> LoadStartedRow(const store::Client& client, int64_t id) {
  auto process = client.Process.Query()
                     .Where(store::process::ID(id))
                     .WithMinerVersion([](store::MinerVersionQuery& q) { q.WithMiner(); })
                     .WithAlgorithmCombination()
                     .First();
  if (!process) return Failed("failed to query process", process.error());
  auto& edges = (*process)->Edges;
  if (!edges.MinerVersion || !edges.MinerVersion->Edges.Miner || !edges.AlgorithmCombination) {
    return tolvane::Fail(
        fmt::format("failed to query process: process {} lacks its miner "
                    "version, miner or combination",
                    id));
  }
  if (Status s = catalogue::LoadAlgorithmCombinationElements(*edges.AlgorithmCombination); !s) {
    return Failed("failed to query algorithm combination elements", s.error());
  }
  auto devices = (*process)->QueryDevices().WithVendor().Order(store::Asc("id")).All();
  if (!devices) return Failed("failed to query devices", devices.error());
  edges.Devices = std::move(*devices);
  return process;
}

// Installs the version when its folder is missing. A folder that exists,
// whatever it holds, counts as installed. After a failed try the version
// waits before the next (control.installs).
Status Install(const ProcessControl& control, const store::MinerVersion& version,
               const std::string& miner, const std::filesystem::path& folder) {
  std::error_code ignored;
  if (std::filesystem::status(folder, ignored).type() != std::filesystem::file_type::not_found) {
    return {};
  }
  const int64_t now = control.clock();
  if (control.installs != nullptr) {
    if (int64_t wait = control.installs->WaitLeft(version.ID, now); wait > 0) {
      return tolvane::Fail(
          fmt::format("failed to download and extract ZIP: {} {} waits after a failed install: "
                      "next try in {} s",
                      miner, version.Version, (wait + 999) / 1000));
    }
  }
  if (!version.Digest) {
    tolvane::log::Printf(
        "Installing {} {}: its release listing gives no digest, so the archive is checked by its "
        "size only and not digest-checked",
        miner, version.Version);
  }
  Status installed = miners::DownloadAndExtractZIP(version.DownloadURL, folder,
                                                   {version.DownloadSize, version.Digest});
  if (control.installs != nullptr) {
    if (installed) {
      control.installs->Succeeded(version.ID);
    } else {
      control.installs->Failed(version.ID, now);
    }
  }
  if (!installed) return Failed("failed to download and extract ZIP", installed.error());
  return {};
}

// The row after its process was seen to be gone or replaced.
Status MarkDead(ProcessControl& control, const store::Process& process) {
  tolvane::log::Print("Marking process as dead");
  control.os_processes.erase(process.Pid);
  auto saved = control.client.Process.UpdateOne(process).SetDeadAt(control.clock()).Save();
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace

Result<std::unique_ptr<OsProcess>> OpenSystemProcess(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<int>::max()) {
    return tolvane::Fail(Error(fmt::format("invalid process id {}", pid)).WithCode(EINVAL));
  }
  auto process = platform::OpenProcess(static_cast<int>(pid));
  if (!process) return std::unexpected(process.error());
  return std::make_unique<SystemProcess>(std::move(*process));
}

Status StartProcesses(ProcessControl& control, const Processes& desired) {
  std::optional<Error> first;
  for (const auto& process : desired) {
    Status started = StartProcess(control, *process);
    if (started) continue;
    // One miner that keeps failing must not keep the others from running.
    if (first) {
      tolvane::log::Print(tolvane::LogText(started.error().Message()));
    } else {
      first = started.error();
    }
  }
  if (first) return tolvane::Fail(*first);
  return {};
}

Status StartProcess(ProcessControl& control, const store::Process& desired) {
  const store::Client& client = control.client;
  const auto& edges = desired.Edges;

  // 1. The row and its pool links, in one save.
  std::vector<int64_t> pool_ids;
  for (const auto& pool : edges.Pools) pool_ids.push_back(pool->ID);
  auto created =
      client.Process.Create()
          .SetMinerVersionID(edges.MinerVersion ? edges.MinerVersion->ID : desired.MinerVersionID)
          .SetAlgorithmCombinationID(edges.AlgorithmCombination ? edges.AlgorithmCombination->ID
                                                                : desired.AlgorithmCombinationID)
          .SetReadingID(edges.Reading ? edges.Reading->ID : desired.ReadingID)
          .SetCreatedAt(control.clock())
          .AddPoolIDs(pool_ids)
          .Save();
  if (!created) return Failed("failed to create process", created.error());
  const int64_t id = (*created)->ID;

  // 2. One process device per device, in the given order.
  for (const auto& device : edges.ProcessDevices) {
    auto saved = client.ProcessDevice.Create()
                     .SetProcessID(id)
                     .SetDeviceID(device->DeviceID)
                     .SetNillableCoreClockLocked(device->CoreClockLocked)
                     .SetNillableCoreClockVfOffset(device->CoreClockVfOffset)
                     .SetNillableMemoryClockLocked(device->MemoryClockLocked)
                     .SetNillableMemoryClockVfOffset(device->MemoryClockVfOffset)
                     .SetNillablePowerLimit(device->PowerLimit)
                     .SetNillableFanSpeed(device->FanSpeed)
                     .Save();
    if (!saved) return Failed("failed to create process device", saved.error());
  }

  // 3-5. The row as the command line needs it.
  auto process = LoadStartedRow(client, id);
  if (!process) return std::unexpected(process.error());
  const store::MinerVersion& version = *(*process)->Edges.MinerVersion;
  const std::string& miner = version.Edges.Miner->Name;

  // A failure from here until the OS start leaves no process behind: the
  // row is dead at once and fails its candidate.
  auto never_started = [&](const Error& error) -> Status {
    auto saved = client.Process.UpdateOne(**process)
                     .SetStartErrorCode(kStartFailedBeforeProcess)
                     .SetDeadAt(control.clock())
                     .Save();
    if (!saved) return Failed("failed to update process", saved.error());
    return tolvane::Fail(error);
  };

  // 6. The installation. The version text comes from the release listing:
  // one that could name another folder is refused here, before any file is
  // touched.
  auto folder = miners::InstallFolder(miner, version.Version);
  if (!folder) return never_started(folder.error());
  if (Status s = Install(control, version, miner, *folder); !s) return never_started(s.error());

  // 7-9. The command line.
  tolvane::log::Printf("Starting process: {} {}", miner, tolvane::LogText(version.Version));
  const miners::MinerInfo& info = miners::LookupMiner(miner);
  if (!info.GenerateArgs) {
    return never_started(
        Error(fmt::format("failed to generate args: unknown miner \"{}\"", miner)));
  }
  auto args = info.GenerateArgs(miners::Context{client}, **process);
  if (!args) return never_started(Error::Wrap("failed to generate args", args.error()));
  const std::string program = platform::TextFromPath(*folder / platform::PathFromText(info.ExeName));
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args->begin(), args->end());
  tolvane::log::Print(tolvane::LogText(ArgumentLine(argv)));

  // 10-11. The OS process: no shell, no inherited descriptors, no standard
  // streams, bound to the daemon's life.
  platform::StartOptions options;
  options.program = program;
  options.args = std::move(*args);
  auto started = platform::StartOwnedProcess(options);
  if (!started) {
    if (std::optional<int64_t> code = started.error().Code()) {
      auto saved = client.Process.UpdateOne(**process)
                       .SetStartErrorCode(*code)
                       .SetDeadAt(control.clock())
                       .Save();
      if (!saved) return Failed("failed to update process", saved.error());
    }
    return Failed("failed to start process", started.error());
  }

  // 12. Held until the liveness check has seen it end.
  const int64_t pid = started->Pid();
  control.os_processes.insert_or_assign(pid, std::move(*started));

  // 13-15. The pid and the creation time that identify it from now on.
  auto opened = control.open(pid);
  if (!opened) return Failed("failed to open process", opened.error());
  auto creation = (*opened)->CreationTime();
  if (!creation) return Failed("failed to get process times", creation.error());
  auto saved = client.Process.UpdateOne(**process)
                   .SetPid(pid)
                   .SetStartedAt(*creation)
                   .SetRunningAt(*creation)
                   .Save();
  if (!saved) return Failed("failed to update process", saved.error());
  return {};
}

Status UpdateProcessStatuses(ProcessControl& control) {
  auto live = control.client.Process.Query().Where(store::process::DeadAtIsNil()).All();
  if (!live) return std::unexpected(live.error());
  for (const auto& process : *live) {
    if (Status s = UpdateProcessStatus(control, *process); !s) return s;
  }
  return {};
}

Status UpdateProcessStatus(ProcessControl& control, const store::Process& process) {
  const int64_t pid = process.Pid;
  // A row without a pid reads 0, which is never opened: it ends here.
  auto opened = control.open(pid);
  if (!opened) {
    tolvane::log::Printf("Failed to open process {}: {}", pid, opened.error().Message());
    return MarkDead(control, process);
  }

  auto creation = (*opened)->CreationTime();
  if (!creation) return Failed("failed to get process times", creation.error());
  if (*creation != process.StartedAt) {
    tolvane::log::Printf("Failed to find original process {}: creation time mismatch: {} != {}",
                         pid, process.StartedAt, *creation);
    return MarkDead(control, process);
  }

  auto code = (*opened)->ExitCode();
  if (!code && code.error().Code() == ECHILD) {
    // It has ended, but not as a child of this run (a miner of a daemon
    // that was killed): nobody can read its exit code any more. It is
    // dead all the same, and must not hold up every later pass.
    tolvane::log::Printf("Failed to get exit code of process {}: {}", pid, code.error().Message());
    return MarkDead(control, process);
  }
  if (!code) return Failed("failed to get exit code", code.error());
  if (*code == platform::kStillActive) {
    auto saved = control.client.Process.UpdateOne(process).SetRunningAt(control.clock()).Save();
    if (!saved) return std::unexpected(saved.error());
    return {};
  }

  auto exited_at = (*opened)->ExitTime();
  if (!exited_at) return Failed("failed to get process times", exited_at.error());
  tolvane::log::Printf("Process {} exited with code {}, been stopped: {}", pid, *code,
                       process.StoppedAt.has_value());
  control.os_processes.erase(pid);
  auto saved = control.client.Process.UpdateOne(process)
                   .SetExitCode(static_cast<int64_t>(*code))
                   .SetExitedAt(*exited_at)
                   .SetDeadAt(*exited_at)
                   .Save();
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Status StopProcesses(ProcessControl& control, const Processes& processes) {
  for (const auto& process : processes) {
    auto stopped = control.client.Process.UpdateOne(*process).SetStoppedAt(control.clock()).Save();
    if (!stopped) return Failed("failed to update process", stopped.error());
    auto opened = control.open((*stopped)->Pid);
    if (!opened) return Failed("failed to find process", opened.error());
    if (Status s = (*opened)->Terminate(); !s) return Failed("failed to kill process", s.error());
  }
  // Termination does not wait: the check finds the process still running
  // or already ended, and a later pass completes its row.
  return UpdateProcessStatuses(control);
}

Result<Processes> RunningProcesses(const store::Client& client) {
  return client.Process.Query()
      .Where(store::process::DeadAtIsNil())
      .WithMinerVersion()
      .WithProcessDevices()
      .WithAlgorithmCombination()
      .All();
}

Result<Processes> LiveProcesses(const store::Client& client) {
  // The few live processes with their devices, rather than every process
  // device a device ever had.
  return client.Process.Query()
      .Where(store::process::DeadAtIsNil())
      .Order(store::Asc("id"))
      .WithProcessDevices()
      .All();
}

std::shared_ptr<store::Process> LiveProcessUsing(const Processes& live, int64_t device_id) {
  auto uses_device = [&](const std::shared_ptr<store::Process>& p) {
    return std::ranges::any_of(p->Edges.ProcessDevices,
                               [&](const auto& pd) { return pd->DeviceID == device_id; });
  };
  auto found = std::ranges::find_if(live, uses_device);
  return found == live.end() ? nullptr : *found;
}

Result<Processes> LoadRunningProcesses(const store::Client& client,
                                       const std::vector<int64_t>& process_ids) {
  if (process_ids.empty()) return Processes{};
  auto processes =
      client.Process.Query()
          .Where(store::FieldIn<store::Process>("id", process_ids))
          .Order(store::Asc("id"))
          .WithMinerVersion([](store::MinerVersionQuery& q) { q.WithMiner(); })
          .WithDevices()
          .WithAlgorithmCombination()
          .All();
  if (!processes) return processes;
  std::vector<std::shared_ptr<store::AlgorithmCombination>> combinations;
  for (const auto& process : *processes) {
    if (auto& combination = process->Edges.AlgorithmCombination) {
      if (std::ranges::find(combinations, combination) == combinations.end()) {
        combinations.push_back(combination);
      }
    }
  }
  if (Status s = catalogue::LoadAlgorithmCombinationsElements(client, combinations); !s) {
    return std::unexpected(s.error());
  }
  return processes;
}

Result<std::shared_ptr<store::Process>> LoadRunningProcess(const store::Client& client,
                                                           int64_t process_id) {
  auto processes = LoadRunningProcesses(client, {process_id});
  if (!processes) return std::unexpected(processes.error());
  if (processes->empty()) return nullptr;
  return processes->front();
}

Result<std::shared_ptr<store::Process>> DeviceRunningProcess(const store::Client& client,
                                                             int64_t device_id) {
  auto live = LiveProcesses(client);
  if (!live) return std::unexpected(live.error());
  auto found = LiveProcessUsing(*live, device_id);
  if (!found) return found;
  return LoadRunningProcess(client, found->ID);
}

}  // namespace mining
