#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/miners/download.h"
#include "daemon/mining/desired.h"
#include "daemon/store/client.h"
#include "platform/process.h"

// The miner processes of the machine, as OS processes and as rows of the
// process table: starting the desired ones (installing their miner version
// first when needed), watching the recorded ones until they end, and
// stopping the ones no longer wanted. A row is live until its dead_at is
// set, and dead for ever after; rows are never deleted.

namespace mining {

// One OS process as the life cycle asks about it. Instants are Unix
// milliseconds.
class OsProcess {
 public:
  virtual ~OsProcess() = default;
  // The same value for as long as the process exists.
  virtual tolvane::Result<int64_t> CreationTime() const = 0;
  // platform::kStillActive while it runs.
  virtual tolvane::Result<uint32_t> ExitCode() const = 0;
  // Read only after ExitCode has shown the end.
  virtual tolvane::Result<int64_t> ExitTime() const = 0;
  // Ends it with exit code 1, without waiting.
  virtual tolvane::Status Terminate() const = 0;
};

// Opens the process that has `pid` now.
using OpenOsProcess = std::function<tolvane::Result<std::unique_ptr<OsProcess>>(int64_t pid)>;

// The system's processes (platform::OpenProcess). A pid of 0 or below, or
// one beyond the OS's range, is refused without touching any process: it
// would address a process group.
tolvane::Result<std::unique_ptr<OsProcess>> OpenSystemProcess(int64_t pid);

// What the life cycle works with. It belongs to the main task alone.
struct ProcessControl {
  const store::Client& client;
  // pid -> the owning handle of each miner process this daemon started.
  // An entry keeps the ended process readable (and its pid reserved) until
  // the liveness check has recorded its end.
  std::unordered_map<int64_t, platform::Process>& os_processes;
  tolvane::Clock clock = tolvane::SystemMillis;
  // When each miner version may be installed again after a failed try;
  // null: at every start.
  miners::InstallBackoff* installs = nullptr;
  OpenOsProcess open = OpenSystemProcess;
  // Ends what a row's miner left running in its process group once the row
  // is marked dead (platform::EndGroupLeftovers, given the row's pid and
  // start) and returns the pids it ended; empty: nothing is ended.
  std::function<std::vector<int>(int pid, int64_t started_at)> end_leftovers;
};

// The start error code of a row whose start failed before any OS process
// existed, for a cause that is the candidate's own: its command line could
// not be built, or its version text could name another folder. No system
// error number is negative. Such a row is dead at once and counts as a
// failed run of its candidate, as one that the OS refused to start does,
// so the choice moves on to the next candidate instead of asking for the
// same start in every pass. A version that cannot be installed now leaves
// no row at all: that cause lies outside the candidate.
inline constexpr int64_t kStartFailedBeforeProcess = -1;

// Installs, ahead of their starts, the miner versions of `processes` whose
// folders do not hold their programs (as StartProcess does). Returns how
// many could not be installed now; each such failure is logged, and its
// version then waits in control.installs, so that a choice made again
// passes its candidates over instead of stopping a running miner for them.
int InstallVersions(ProcessControl& control, const Processes& processes);

// Starts every desired process in list order (StartProcess). A failed
// start does not keep the later ones from starting: each later failure is
// logged, and the first one is returned once all were tried. An empty list
// does nothing.
tolvane::Status StartProcesses(ProcessControl& control, const Processes& desired);

// Installs the miner version when its folder "miners/<miner>/<version>/"
// does not hold its program (held to the version's stated size and digest,
// and to the back-off of `control.installs`; a folder without its program
// is installed again), stores the process row with its pool links and
// process devices, and starts the miner with the command line of its
// adapter. An install that fails, or waits after a failed one, returns
// "failed to download and extract ZIP: ..." (or "failed to install ...:
// ... holds no ... after its install") and stores nothing. Other failures,
// each leaving what was done before in place:
//   "failed to create process: ...", "failed to create process device:
//   ...", "failed to query process: ...", "failed to query algorithm
//   combination elements: ...", "failed to query devices: ...",
//   "failed to open process: ...", "failed to get process times: ...",
//   "failed to update process: ...";
//   and, leaving the row dead with a start error code: the install
//   folder's refusal of a version text, "failed to generate args: ..."
//   (kStartFailedBeforeProcess), "failed to start process: ..." (the OS
//   error's number).
// `desired` is an unsaved record as DesiredProcesses builds it: miner
// version, combination and reading (ids), pools, and process devices in the
// order their rows are to be inserted.
tolvane::Status StartProcess(ProcessControl& control, const store::Process& desired);

// The liveness check of every live row, one after another; the first error
// ends it.
tolvane::Status UpdateProcessStatuses(ProcessControl& control);

// The liveness check of one row: a process that cannot be opened, or whose
// pid now belongs to a process created at another time, is marked dead
// now (and what its miner left in its process group is ended, see
// ProcessControl::end_leftovers); one still running gets running_at = now;
// one that has exited gets its exit code and exit time (also as dead_at). Errors: "failed to get
// process times: ...", "failed to get exit code: ...", and the store's.
tolvane::Status UpdateProcessStatus(ProcessControl& control, const store::Process& process);

// For each row in order: stopped_at = now ("failed to update process:
// ..."), then the process is opened ("failed to find process: ...") and
// terminated with exit code 1 ("failed to kill process: ..."), without
// waiting for its end. The first failure ends it. When all are done (also
// for none) it runs UpdateProcessStatuses.
tolvane::Status StopProcesses(ProcessControl& control, const Processes& processes);

// Every live row, each with its miner version (without the miner), its
// process devices in ascending device id and its combination.
tolvane::Result<Processes> RunningProcesses(const store::Client& client);

// A live row that uses the device, with its miner version and that
// version's miner, its devices, and its combination with the combination's
// coin algorithms (each with coin and algorithm); null when there is none.
tolvane::Result<std::shared_ptr<store::Process>> DeviceRunningProcess(const store::Client& client,
                                                                      int64_t device_id);

// The same in two steps, for many devices at once: the live rows with their
// process devices in id order, read once; the first of them that uses the
// device (null when none); that process loaded as above.
tolvane::Result<Processes> LiveProcesses(const store::Client& client);
std::shared_ptr<store::Process> LiveProcessUsing(const Processes& live, int64_t device_id);
tolvane::Result<std::shared_ptr<store::Process>> LoadRunningProcess(const store::Client& client,
                                                                    int64_t process_id);
// Several processes loaded as above, in id order, with a fixed number of
// reads for all; ids not stored are left out.
tolvane::Result<Processes> LoadRunningProcesses(const store::Client& client,
                                                const std::vector<int64_t>& process_ids);

}  // namespace mining
