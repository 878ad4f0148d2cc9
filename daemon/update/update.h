#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

// Self-update: the installer of the service's stable release is downloaded
// and started outside the daemon's life, and the daemon ends so that the
// installer can replace it.

namespace update {

// Ends the process at once with `status`, after flushing standard output
// and ending the daemon's children (platform::KillChildren).
[[noreturn]] void ExitProcess(int status);

// Where an update meets the system. The daemon uses the defaults; tests
// replace them.
struct Installer {
  // The folder the installer is saved in.
  std::function<std::string()> temp_folder;
  // Starts the saved installer so that it outlives the daemon; `argv` is
  // its whole argument list, the first argument (argv[0]) included.
  std::function<tolvane::Result<int>(const std::string& program,
                                     const std::vector<std::string>& argv)>
      start;
  // Ends the daemon; in the daemon it does not return.
  std::function<void(int status)> exit;

  static Installer System();
};

// The two byte counters of the download that the progress route reads.
struct Counters {
  std::atomic<int64_t>& total;
  std::atomic<int64_t>& downloaded;
};

// Asks the service for its releases and installs the stable one, whatever
// its version: downloads its origin address (https only, also for every
// redirect, certificate verified) into "tolvane-setup-<version>.exe" in the
// temporary folder, counting the bytes (the total is the announced length,
// -1 when the answer announces none, set once the server has answered 200),
// writes "Installer downloaded to <path>" on standard output, starts the
// installer with its bare file name as its first argument and "--updated"
// as its second, and ends the process with status 0. A version
// text that could name anything but one file is refused before any
// download. Errors, each wrapping its cause:
//   "error downloading update installer: ..."   the request failed
//   "failed to download update installer: 404 Not Found"  any status but 200
//   "error creating temp file: ..."
//   "error writing to temp file: ..."   also a transfer that broke off
//   "error starting installer: ..."
// The service's own error comes back unchanged.
tolvane::Status Update(const Counters& counters, const Installer& installer);

// The download's progress in percent: the downloaded bytes over the total,
// or over 100 MiB while no total is known (0 or below), truncated; not
// capped at 100.
int64_t ProgressPercent(int64_t total, int64_t downloaded);

}  // namespace update
