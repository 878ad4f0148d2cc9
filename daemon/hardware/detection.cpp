/*
 * Builds unsaved device readings for the processor and for the AMD and NVIDIA graphics cards. The
 * processor comes from its identity strings alone. The cards start from the OS enumeration, which
 * fixes their number, order and PCI address, and the vendor tools' values are then laid over them
 * by matching address text. Bus, type and vendor rows are loaded from the store and attached; a
 * failing lookup ends the detection, whereas a failing vendor tool costs only its own values.
 */
#include "daemon/hardware/detection.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "daemon/hardware/os_devices.h"
#include "daemon/hardware/pci_address.h"

namespace hardware {
namespace {

// Fetches the one catalogue row with this id. A missing row is an error, so on success callers
// dereference the pointer without a null check.
template <class R, class P>
tolvane::Result<std::shared_ptr<R>> ByID(const store::QueryBuilder<R>& query, P id) {
  // Where changes the query it is called on, so the condition goes onto a copy of the const
  // argument.
  store::QueryBuilder<R> run = query;
  return run.Where(id).First();
}

// Hands every reading of a card of `pci_vendor` to `apply` with each tool
// device whose address text contains the reading's address text, in the
// tool's order, so that the last match's values stand.
template <class T, class Apply>
void MergeByAddress(DeviceReadings& readings, const std::vector<T>& found, int64_t pci_vendor,
                    bool fold_case, Apply apply) {
  for (auto& reading : readings) {
    store::Device& device = *reading->Edges.Device;
    // Each tool's list is held against the readings of all cards, so this check keeps one vendor's
    // values off the other vendor's cards.
    if (device.PciVendorID != pci_vendor) continue;
    const std::string key = FormatPCIAddress(reading->Address);
    for (const T& one : found) {
      // The key is in lower case: "0a:00.0" is found in "00000000:0A:00.0" only after folding.
      const std::string address =
          fold_case ? tolvane::AsciiLower(one.PCIAddress) : one.PCIAddress;
      // A search inside the text ignores a leading domain: packed address 256 gives the key
      // "01:00.0", which "00000000:01:00.0" contains.
      if (address.find(key) != std::string::npos) apply(*reading, device, one);
    }
  }
}

}  // namespace

// Only the paths come from the settings; the tool timeout and the processor reader keep the
// defaults of Detection.
Detection DetectionFromSettings(const tolvane::Settings& settings) {
  Detection detection;
  detection.display.pci_devices_root = settings.pci_devices_root;
  detection.display.system_root = settings.system_root;
  detection.probe_folder = settings.probe_folder;
  return detection;
}

std::string CPUBrandName(const std::optional<std::string>& brand) {
  if (!brand) return "unknown";
  std::string_view text = *brand;
  // Without a NUL, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  size_t first = text.find_first_not_of(' ');
  // A brand of blanks only gives an empty name, not "unknown"; returning here also keeps npos out
  // of the arithmetic below.
  if (first == std::string_view::npos) return "";
  // For "  Intel X  " the first non-blank is at 2 and the last at 8, so 8 - 2 + 1 = 7 characters
  // are kept.
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

tolvane::Result<std::shared_ptr<store::DeviceReading>> GetCPU(const store::Client& client,
                                                              const Detection& detection) {
  auto type = ByID(client.DeviceType.Query(), store::devicetype::ID(kDeviceTypeCPU));
  if (!type) return std::unexpected(type.error());

  platform::CpuIdentity identity = detection.cpu_identity();
  int64_t vendor_id = 0;
  if (identity.vendor == "GenuineIntel") {
    vendor_id = kVendorIntel;
  } else if (identity.vendor == "AuthenticAMD" || identity.vendor == "AMDisbetter!") {
    // Early AMD K5 samples identify themselves as "AMDisbetter!", so both spellings lead to the
    // same vendor row.
    vendor_id = kVendorAMD;
  } else {
    std::string shown = identity.vendor.substr(0, identity.vendor.find('\0'));
    tolvane::log::Printf("skipping the processor: unknown CPU vendor: {}", tolvane::LogText(shown));
    return nullptr;
  }
  auto vendor = ByID(client.Vendor.Query(), store::vendor::ID(vendor_id));
  if (!vendor) return std::unexpected(vendor.error());
  auto bus = ByID(client.Bus.Query(), store::bus::ID(kBusCPU));
  if (!bus) return std::unexpected(bus.error());

  auto device = std::make_shared<store::Device>();
  device->Name = CPUBrandName(identity.brand);
  device->Edges.Type = *type;
  device->Edges.Vendor = *vendor;
  auto reading = std::make_shared<store::DeviceReading>();
  // The processor carries no UUID, so UpdateOrCreateDevice later recognises it by its name and
  // this fixed slot, address 0 on the cpu bus.
  reading->Address = 0;
  reading->BusID = kBusCPU;
  reading->Edges.Bus = *bus;
  reading->Edges.Device = std::move(device);
  return reading;
}

tolvane::Result<DeviceReadings> GraphicsCards(const store::Client& client,
                                              const Detection& detection) {
  auto bus = ByID(client.Bus.Query(), store::bus::ID(kBusPCI));
  if (!bus) return std::unexpected(bus.error());
  auto type = ByID(client.DeviceType.Query(), store::devicetype::ID(kDeviceTypeGPU));
  if (!type) return std::unexpected(type.error());

  auto listed = SetupAPIGraphicsCards(detection.display);
  if (!listed) return std::unexpected(listed.error());

  // A set, so that several cards of one vendor still mean a single run of its tool.
  std::set<int64_t> vendors;
  for (const SetupAPIDevice& d : *listed) vendors.insert(d.PciVendorID);
  std::vector<NvidiaSMIDevice> nvidia;
  if (vendors.contains(kPciVendorNVIDIA)) {
    if (auto found = NvidiaSMIGraphicsCards(detection.tool_timeout)) {
      nvidia = std::move(*found);
    } else {
      // The list stays empty after a failure, which makes the merge below a no-op for these cards.
      tolvane::log::Printf("failed to get NVIDIA SMI devices: {}",
                           tolvane::LogText(found.error().Message()));
    }
  }
  std::vector<ADLDevice> amd;
  if (vendors.contains(kPciVendorAMD)) {
    if (auto found = ADLGraphicsCards(detection.probe_folder, detection.tool_timeout)) {
      amd = std::move(*found);
    } else {
      tolvane::log::Printf("failed to get ADL devices: {}",
                           tolvane::LogText(found.error().Message()));
    }
  }

  DeviceReadings readings;
  for (const SetupAPIDevice& d : *listed) {
    // The catalogue has its own vendor numbers: PCI vendor 0x10DE becomes row 2 and 0x1002 becomes
    // row 1.
    int64_t vendor_id = 0;
    if (d.PciVendorID == kPciVendorNVIDIA) {
      vendor_id = kVendorNVIDIA;
    } else if (d.PciVendorID == kPciVendorAMD) {
      vendor_id = kVendorAMD;
    } else {
      continue;
    }
    auto vendor = ByID(client.Vendor.Query(), store::vendor::ID(vendor_id));
    if (!vendor) return std::unexpected(vendor.error());

    auto device = std::make_shared<store::Device>();
    device->Name = d.Name;
    device->PciClassCode = d.PciClassCode;
    device->PciVendorID = d.PciVendorID;
    device->PciDeviceID = d.PciDeviceID;
    device->PciSubsystemVendorID = d.PciSubsystemVendorID;
    device->PciSubsystemID = d.PciSubsystemID;
    device->PciRevisionID = d.PciRevisionID;
    device->Edges.Type = *type;
    device->Edges.Vendor = *vendor;
    auto reading = std::make_shared<store::DeviceReading>();
    reading->Address = d.PCIAddress;
    reading->BusID = kBusPCI;
    reading->Edges.Bus = *bus;
    reading->Edges.Device = std::move(device);
    readings.push_back(std::move(reading));
  }
  // Merging needs the finished readings with their devices attached. Each merge skips the other
  // vendor's cards, so the order of the two does not matter.
  MergeNvidiaSMI(readings, nvidia);
  MergeADL(readings, amd);
  return readings;
}

// A match replaces all of these fields, absent values included, so a later match without a value
// clears what an earlier one gave.
void MergeNvidiaSMI(DeviceReadings& readings, const std::vector<NvidiaSMIDevice>& devices) {
  MergeByAddress(
      readings, devices, kPciVendorNVIDIA, /*fold_case=*/true,
      [](store::DeviceReading& reading, store::Device& device, const NvidiaSMIDevice& smi) {
        device.UUID = smi.UUID;
        device.Architecture = smi.Architecture;
        device.MemorySize = smi.FBMemoryTotal;
        reading.FanSpeed = smi.FanSpeed;
        reading.CoreTemperature = smi.GPUTemperature;
        reading.PowerUsage = smi.PowerDraw;
        reading.CoreClock = smi.SMClock;
        reading.MemoryClock = smi.MemoryClock;
      });
}

// The addresses are compared as they stand, because the tool's "%02x:%02x.%x" form is already
// lower case like the key.
void MergeADL(DeviceReadings& readings, const std::vector<ADLDevice>& devices) {
  MergeByAddress(readings, devices, kPciVendorAMD, /*fold_case=*/false,
                 [](store::DeviceReading& reading, store::Device& device, const ADLDevice& adl) {
                   device.MemorySize = adl.MemorySize;
                   device.Integrated = adl.Integrated;
                   reading.FanSpeed = adl.FanSpeed;
                   reading.CoreTemperature = adl.GPUTemperature;
                   reading.PowerUsage = adl.PowerDraw;
                   reading.CoreClock = adl.CoreClock;
                   reading.MemoryClock = adl.MemoryClock;
                 });
}

}  // namespace hardware
