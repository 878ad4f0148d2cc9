#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hardware {

// One AMD card of the probe tool's document. A value the document does not
// give is absent.
struct ADLDevice {
  std::string PCIAddress;  // "%02x:%02x.%x"
  std::string ProductName;
  std::optional<int64_t> MemorySize;  // as the display library reports it
  // Whether asic_types names "ADL_ASIC_INTEGRATED"; absent without asic_types.
  std::optional<bool> Integrated;
  std::optional<int64_t> FanSpeed;
  std::optional<int64_t> GPUTemperature;
  std::optional<int64_t> MemoryTemperature;  // never given by the tool
  std::optional<int64_t> PowerDraw;
  std::optional<int64_t> CoreClock;
  std::optional<int64_t> MemoryClock;
};

// The cards of the probe tool's JSON document, in order. A text that is not
// JSON, or a known key whose value has the wrong type, fails.
tolvane::Result<std::vector<ADLDevice>> ParseADLOutput(std::string_view document);

// Runs the probe tool "cardprobe" without arguments from `folder` (empty:
// the folder of the daemon's own executable) and parses its document.
// Fails when the tool is missing, does not end within `timeout` (it is then
// killed), ends with a status other than 0, or prints no document.
tolvane::Result<std::vector<ADLDevice>> ADLGraphicsCards(const std::string& folder,
                                                         std::chrono::milliseconds timeout);

}  // namespace hardware
