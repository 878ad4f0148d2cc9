// The machine's identity on Windows: the firmware's texts, the physical
// PCI network adapters and the culture from Windows PowerShell ("powershell"
// found on the search path), the host name from the system.
#include "platform/system_info.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/powershell_system_info.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

// The shell's warnings (a class's deeper members cut by ConvertTo-Json)
// go to its error stream, which is not read: only standard output is the
// answer, which every command has the shell write in UTF-8.
tolvane::Result<std::string> RunPowerShell(const std::vector<std::string>& args) {
  StartOptions options;
  options.program = "powershell";
  options.args = args;
  options.error = OutputTarget::Discard();
  return RunForOutput(std::move(options));
}

// The machine's own DNS host name (not a cluster's name for it), as other
// programs show the machine's name.
tolvane::Result<std::string> ComputerHostName() {
  wchar_t name[256];
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    return tolvane::Fail(OsError("GetComputerNameExW", static_cast<int>(GetLastError())));
  }
  return windows::Narrow(std::wstring_view(name, size));
}

}  // namespace

// `root` and `env` name Linux's files and variables; Windows asks the
// shell and the system.
std::shared_ptr<SystemInfo> NewSystemInfo(std::string, EnvLookup) {
  return NewPowerShellSystemInfo(RunPowerShell, ComputerHostName);
}

}  // namespace platform
