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

// A program that vanishes this soon after its install was removed by
// something on the machine.
constexpr int64_t kSoonAfterInstallMillis = 3600 * 1000;

std::string Shown(const std::filesystem::path& path) {
  return tolvane::LogText(platform::TextFromPath(
      std::filesystem::absolute(path).lexically_normal().make_preferred()));
}

// What the log says of a program that something on the machine removed:
// where it was, and the folder to allow so that it stays.
std::string RemovedByTheMachine(std::string_view miner, const store::MinerVersion& version,
                                const std::filesystem::path& program, std::string_view when) {
  return fmt::format(
      "The program {} of {} {} vanished {}: something on this machine removes it, usually an "
      "antivirus. Allow the folder {} in it, or the miner cannot run",
      Shown(program), miner, tolvane::LogText(version.Version), when,
      Shown(program.parent_path().parent_path().parent_path()));
}

// Makes sure the version's folder holds its program, installing the
// version when it does not: a folder without its program (removed by an
// antivirus, or left half-done) is no install and goes first. After a
// failed try the version waits before the next (control.installs), counted
// from the end of the try. Every failure here has a cause outside the
// candidate (the download host, the disk, the machine), so it leaves no
// process row behind.
Status EnsureInstalled(const ProcessControl& control, const store::MinerVersion& version,
                       const std::string& miner, const std::filesystem::path& folder,
                       const std::string& exe_name) {
  namespace fs = std::filesystem;
  const fs::path program = folder / platform::PathFromText(exe_name);
  std::error_code ec;
  if (fs::is_regular_file(program, ec)) return {};
  miners::InstallBackoff* installs = control.installs;
  const int64_t now = control.clock();
  if (fs::status(folder, ec).type() != fs::file_type::not_found) {
    const std::optional<int64_t> installed_at =
        installs != nullptr ? installs->InstalledAt(version.ID) : std::nullopt;
    if (installed_at && now - *installed_at <= kSoonAfterInstallMillis) {
      tolvane::log::Print(RemovedByTheMachine(
          miner, version, program,
          fmt::format("{} s after its install", (now - *installed_at) / 1000)));
    }
    tolvane::log::Printf("{} {}: {} holds no {}; installing it again", miner,
                         tolvane::LogText(version.Version), Shown(folder), exe_name);
    fs::remove_all(folder, ec);
    if (ec) {
      Error error(fmt::format("failed to download and extract ZIP: remove {}: {}", Shown(folder),
                              ec.message()));
      if (installs != nullptr) installs->Failed(version.ID, control.clock(), error.Message());
      return tolvane::Fail(error);
    }
  }
  if (installs != nullptr) {
    if (int64_t wait = installs->WaitLeft(version.ID, now); wait > 0) {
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
  const int64_t ended = control.clock();
  if (!installed) {
    Error error = Error::Wrap("failed to download and extract ZIP", installed.error());
    if (installs != nullptr) installs->Failed(version.ID, ended, error.Message());
    return tolvane::Fail(error);
  }
  if (!fs::is_regular_file(program, ec)) {
    tolvane::log::Print(RemovedByTheMachine(miner, version, program, "right after its install"));
    Error error(fmt::format("failed to install {} {}: {} holds no {} after its install", miner,
                            tolvane::LogText(version.Version), Shown(folder), exe_name));
    if (installs != nullptr) installs->Failed(version.ID, ended, error.Message());
    return tolvane::Fail(error);
  }
  if (installs != nullptr) installs->Installed(version.ID, ended);
  return {};
}

// The version with its miner, its install folder and its descriptor; an
// error that is the candidate's own when the listing's version text could
// name another folder, or the miner is unknown.
struct VersionToRun {
  std::shared_ptr<store::MinerVersion> version;
  std::optional<std::filesystem::path> folder;
  const miners::MinerInfo* info = nullptr;
  std::optional<Error> own_failure;
};

Result<VersionToRun> LoadVersionToRun(const store::Client& client, int64_t version_id) {
  auto version = client.MinerVersion.Query()
                     .Where(store::minerversion::ID(version_id))
                     .WithMiner()
                     .First();
  if (!version) return Failed("failed to query miner version", version.error());
  if (!(*version)->Edges.Miner) {
    return tolvane::Fail(
        fmt::format("failed to query miner version: version {} lacks its miner", version_id));
  }
  VersionToRun out{*version, std::nullopt, nullptr, std::nullopt};
  const std::string& miner = out.version->Edges.Miner->Name;
  out.info = &miners::LookupMiner(miner);
  // The version text comes from the release listing: one that could name
  // another folder is refused here, before any file is touched.
  auto folder = miners::InstallFolder(miner, out.version->Version);
  if (!folder) {
    out.own_failure = folder.error();
  } else if (!out.info->GenerateArgs) {
    out.own_failure = Error(fmt::format("failed to generate args: unknown miner \"{}\"", miner));
  } else {
    out.folder = *folder;
  }
  return out;
}

// The row after its process was seen to be gone or replaced.
Status MarkDead(ProcessControl& control, const store::Process& process) {
  tolvane::log::Print("Marking process as dead");
  control.os_processes.erase(process.Pid);
  auto saved = control.client.Process.UpdateOne(process).SetDeadAt(control.clock()).Save();
  if (!saved) return std::unexpected(saved.error());
  // What a miner of a killed daemon started runs on in its group.
  if (control.end_leftovers && process.Pid > 0 && process.StartedAt > 0) {
    const std::vector<int> ended = control.end_leftovers(process.Pid, process.StartedAt);
    if (!ended.empty()) {
      tolvane::log::Printf("Ended {} processes left in the process group of process {}",
                           ended.size(), process.Pid);
    }
  }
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

int InstallVersions(ProcessControl& control, const Processes& processes) {
  std::vector<int64_t> seen;
  int failed = 0;
  for (const auto& process : processes) {
    const int64_t id =
        process->Edges.MinerVersion ? process->Edges.MinerVersion->ID : process->MinerVersionID;
    if (std::ranges::find(seen, id) != seen.end()) continue;
    seen.push_back(id);
    auto to_run = LoadVersionToRun(control.client, id);
    // What cannot be loaded or run is the start's to report.
    if (!to_run || !to_run->folder) continue;
    Status installed = EnsureInstalled(control, *to_run->version,
                                       to_run->version->Edges.Miner->Name, *to_run->folder,
                                       to_run->info->ExeName);
    if (installed) continue;
    ++failed;
    tolvane::log::Print(tolvane::LogText(installed.error().Message()));
  }
  return failed;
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
  const int64_t version_id = edges.MinerVersion ? edges.MinerVersion->ID : desired.MinerVersionID;

  // The installation comes before the row: a version that cannot be
  // installed now waits for a cause outside its candidate, which is no
  // failed run, and leaves no row per try.
  auto to_run = LoadVersionToRun(client, version_id);
  if (!to_run) return std::unexpected(to_run.error());
  if (to_run->folder) {
    if (Status s = EnsureInstalled(control, *to_run->version, to_run->version->Edges.Miner->Name,
                                   *to_run->folder, to_run->info->ExeName);
        !s) {
      return s;
    }
  }

  // 1. The row and its pool links, in one save.
  std::vector<int64_t> pool_ids;
  for (const auto& pool : edges.Pools) pool_ids.push_back(pool->ID);
  auto created =
      client.Process.Create()
          .SetMinerVersionID(version_id)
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

  // A failure from here until the OS start is the candidate's own and
  // leaves no process behind: the row is dead at once and fails its
  // candidate.
  auto never_started = [&](const Error& error) -> Status {
    auto saved = client.Process.UpdateOne(**process)
                     .SetStartErrorCode(kStartFailedBeforeProcess)
                     .SetDeadAt(control.clock())
                     .Save();
    if (!saved) return Failed("failed to update process", saved.error());
    return tolvane::Fail(error);
  };

  if (to_run->own_failure) return never_started(*to_run->own_failure);
  const std::filesystem::path* folder = &*to_run->folder;

  // 7-9. The command line.
  tolvane::log::Printf("Starting process: {} {}", miner, tolvane::LogText(version.Version));
  const miners::MinerInfo& info = *to_run->info;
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
