#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hardware {

// One NVIDIA card of the management tool's report. Every value is read on
// its own: a missing element, an empty text, "N/A" or any text that does
// not read as a number leaves that value absent and the others as they are.
struct NvidiaSMIDevice {
  std::string PCIAddress;  // pci/pci_bus_id, e.g. "00000000:0A:00.0"
  std::string ProductName;
  std::optional<std::string> Architecture;
  std::optional<int64_t> FBMemoryTotal;  // MiB
  std::optional<std::string> UUID;
  std::optional<int64_t> FanSpeed;           // percent
  std::optional<int64_t> GPUTemperature;     // degrees Celsius
  std::optional<int64_t> MemoryTemperature;  // degrees Celsius
  std::optional<int64_t> PowerDraw;          // whole watts
  std::optional<int64_t> SMClock;            // MHz
  std::optional<int64_t> MemoryClock;        // MHz
};

// The gpu elements of a report printed by "nvidia-smi -q -x", in order. A
// document that is not XML, or whose root is not nvidia_smi_log, fails.
// No document type definition is ever fetched.
tolvane::Result<std::vector<NvidiaSMIDevice>> ParseNvidiaSMIXML(std::string_view report);

// Runs "nvidia-smi -q -x", found on the search path, else in the folder
// older Windows drivers keep it in (platform::NvidiaToolFolder), and parses
// its report. Fails when the program is missing, does not end within
// `timeout` (it is then killed), ends with a status other than 0, or
// prints no report.
tolvane::Result<std::vector<NvidiaSMIDevice>> NvidiaSMIGraphicsCards(
    std::chrono::milliseconds timeout);

}  // namespace hardware
