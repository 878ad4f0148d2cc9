#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/hardware/adl.h"
#include "daemon/hardware/nvidia_smi.h"
#include "daemon/settings.h"
#include "daemon/store/client.h"
#include "platform/cpu.h"
#include "platform/display_devices.h"

namespace hardware {

// Unsaved device readings, each with its unsaved device attached
// (Edges.Device, with Edges.Type and Edges.Vendor) and its bus (Edges.Bus).
using DeviceReadings = std::vector<std::shared_ptr<store::DeviceReading>>;

// Catalogue ids of the detected devices.
inline constexpr int64_t kBusCPU = 1;
inline constexpr int64_t kBusPCI = 2;
inline constexpr int64_t kDeviceTypeCPU = 1;
inline constexpr int64_t kDeviceTypeGPU = 2;
inline constexpr int64_t kVendorAMD = 1;
inline constexpr int64_t kVendorNVIDIA = 2;
inline constexpr int64_t kVendorIntel = 3;

inline constexpr int64_t kPciVendorAMD = 0x1002;
inline constexpr int64_t kPciVendorNVIDIA = 0x10DE;

// Where detection looks, and how long it waits for the vendor tools.
struct Detection {
  platform::DisplayEnumeration display;
  // The folder the probe tool is run from; empty: the daemon's own folder.
  std::string probe_folder;
  // nvidia-smi and the probe tool are killed after this long and count as
  // failed, so that a hung tool cannot hold the pass.
  std::chrono::milliseconds tool_timeout{std::chrono::seconds(30)};
  std::function<platform::CpuIdentity()> cpu_identity = platform::ReadCpuIdentity;
};

Detection DetectionFromSettings(const tolvane::Settings& settings);

// The processor's name from its raw brand bytes: up to the first NUL,
// blanks removed at both ends; "unknown" without brand bytes.
std::string CPUBrandName(const std::optional<std::string>& brand);

// The processor's reading: address 0 on the cpu bus, named by its brand.
// A processor whose vendor is neither Intel nor AMD is skipped (null) with
// one log line, so that the graphics cards are still found.
tolvane::Result<std::shared_ptr<store::DeviceReading>> GetCPU(const store::Client& client,
                                                              const Detection& detection);

// The AMD and NVIDIA cards of the OS enumeration, in its order, with what
// nvidia-smi and the probe tool add. A vendor tool runs only when a card of
// its vendor is present; its failure is logged ("failed to get NVIDIA SMI
// devices: ...", "failed to get ADL devices: ...") and its cards keep the
// OS's values. A failing catalogue lookup or OS enumeration fails the list.
tolvane::Result<DeviceReadings> GraphicsCards(const store::Client& client,
                                              const Detection& detection);

// Merging, for every GPU reading with its device attached: a reading takes
// the values of every tool device whose address text contains the reading's
// (FormatPCIAddress); the last match stands. NVIDIA addresses are compared
// in lower case.
void MergeNvidiaSMI(DeviceReadings& readings, const std::vector<NvidiaSMIDevice>& devices);
void MergeADL(DeviceReadings& readings, const std::vector<ADLDevice>& devices);

}  // namespace hardware
