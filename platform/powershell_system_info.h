#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/system_info.h"

namespace platform {

// The machine's identity as Windows PowerShell tells it: each question is
// one run of the shell whose standard output is read whole. Portable, so
// that the decoding and the runs are tested on every OS against the fake
// shell (tests/fakes/powershell); Windows' NewSystemInfo runs the real one.

// The questions, each run as one command.
inline constexpr std::string_view kComputerSystemCommand =
    "Get-CimInstance -ClassName Win32_ComputerSystem | ConvertTo-Json";
inline constexpr std::string_view kComputerSystemProductCommand =
    "Get-CimInstance -ClassName Win32_ComputerSystemProduct | ConvertTo-Json";
inline constexpr std::string_view kBaseBoardCommand =
    "Get-CimInstance -ClassName Win32_BaseBoard | ConvertTo-Json";
// The physical adapters whose PnP device id begins with PCI, as one JSON
// list (also for one adapter or none); the text begins with a blank.
inline constexpr std::string_view kNetAdaptersCommand =
    " ConvertTo-Json -InputObject @(Get-NetAdapter -Physical | Where-Object { $_.PnPDeviceID "
    "-like 'PCI*' })";
inline constexpr std::string_view kCultureCommand = "Get-Culture | select -ExpandProperty Name";

// Put before every command: the shell writes its answer into the pipe in
// UTF-8 (without a byte-order mark) instead of the console's code page, so
// that no code page has to be guessed for a maker's name beyond ASCII.
inline constexpr std::string_view kUtf8Output =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

// The shell's whole argument list for one command: no user profile (a
// profile that prints anything would spoil every answer, and loading it
// costs time), no prompt that could wait for a user, no banner.
inline std::vector<std::string> PowerShellArguments(std::string_view command) {
  return {"-NoProfile", "-NonInteractive", "-NoLogo", "-Command",
          std::string(kUtf8Output) + std::string(command)};
}

// Runs the shell with these arguments; its standard output, or the failure
// to start it or its non-zero exit status.
using ShellRun = std::function<tolvane::Result<std::string>(const std::vector<std::string>& args)>;
using HostNameLookup = std::function<tolvane::Result<std::string>()>;

std::shared_ptr<SystemInfo> NewPowerShellSystemInfo(ShellRun run, HostNameLookup host_name);

// The decoders, apart for the tests. The three classes' texts are read
// into `texts`; output that is not one JSON object fails, and so does a
// read key whose value is neither a text nor null (null leaves it absent).
tolvane::Status DecodeComputerSystem(std::string_view json, SystemTexts& texts);
tolvane::Status DecodeComputerSystemProduct(std::string_view json, SystemTexts& texts);
tolvane::Status DecodeBaseBoard(std::string_view json, SystemTexts& texts);
// "Name" and "PermanentAddress" of each adapter of the JSON list, in its
// order; output that is not a list of objects fails.
tolvane::Result<std::vector<NetworkAdapter>> DecodeNetAdapters(std::string_view json);

}  // namespace platform
