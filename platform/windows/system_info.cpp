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

bool IsUtf8(const std::string& text) {
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

// The console's code page text as UTF-8.
std::string FromOemCodePage(const std::string& text) {
  int size =
      MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return windows::Narrow(wide);
}

// The shell's warnings (a class's deeper members cut by ConvertTo-Json)
// go to its error stream, which is not read: only standard output is the
// answer. Windows PowerShell writes what it prints into a pipe in the
// console's code page, not in UTF-8: a board or maker name beyond ASCII
// would otherwise make the whole answer undecodable. Output that already
// is UTF-8 (a shell set to write it) is kept as it is.
tolvane::Result<std::string> RunPowerShell(const std::vector<std::string>& args) {
  StartOptions options;
  options.program = "powershell";
  options.args = args;
  options.error = OutputTarget::Discard();
  auto output = RunForOutput(std::move(options));
  if (!output || IsUtf8(*output)) return output;
  return FromOemCodePage(*output);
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
