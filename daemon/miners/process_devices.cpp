/*
 * Answers questions about a stored process by querying its row, its devices and the device
 * readings taken at its start. Card positions come from ProcessUsedDevicesConfiguration, which
 * walks the GPUs in ascending address order, while ProcessApiPort uses the highest address, the
 * first row of ProcessUsedDevicesReadings. The two sort orders are opposite and each caller
 * depends on its own. Nothing is cached, so each call queries the store again.
 */
#include "daemon/miners/process_devices.h"

#include <fmt/core.h>

#include <algorithm>

#include "daemon/hardware/detection.h"
#include "daemon/hardware/pci_address.h"
#include "daemon/mining/configuration.h"

namespace miners {
namespace {

using tolvane::Result;

// The port for address 0, and the lowest that ProcessApiPort can return.
constexpr int kBasePort = 12000;
constexpr int kMaxPort = 65535;

// Loads the Devices edge along with the row, because both callers go through it to learn which
// devices belong to the process.
Result<std::shared_ptr<store::Process>> ProcessWithDevices(const store::Client& client,
                                                           int64_t process_id) {
  return client.Process.Query().Where(store::process::ID(process_id)).WithDevices().First();
}

}  // namespace

Result<std::vector<std::shared_ptr<store::DeviceReading>>> ProcessUsedDevicesReadings(
    const store::Client& client, int64_t process_id) {
  auto process = ProcessWithDevices(client, process_id);
  if (!process) return std::unexpected(process.error());
  std::vector<int64_t> device_ids;
  for (const auto& device : (*process)->Edges.Devices) device_ids.push_back(device->ID);
  namespace dr = store::devicereading;
  // Descending order is part of the contract: ProcessApiPort takes the first row as the highest
  // address.
  return client.DeviceReading.Query()
      .Where(dr::ReadingID((*process)->ReadingID),
             dr::HasDeviceWith(store::device::IDIn(device_ids)))
      .Order(store::Desc("address"))
      .All();
}

Result<bool> ProcessUsesDevice(const store::Client& client, int64_t process_id, int64_t device_id) {
  auto process = ProcessWithDevices(client, process_id);
  if (!process) return std::unexpected(process.error());
  const auto& devices = (*process)->Edges.Devices;
  return std::any_of(devices.begin(), devices.end(),
                     [&](const auto& device) { return device->ID == device_id; });
}

Result<std::vector<IndexedDeviceConfiguration>> ProcessUsedDevicesConfiguration(
    const store::Client& client, int64_t process_id, const std::vector<int64_t>& vendor_ids) {
  auto process = client.Process.Query().Where(store::process::ID(process_id)).First();
  if (!process) return std::unexpected(process.error());
  namespace dr = store::devicereading;
  // Selects all GPUs of these vendors in the reading, not just those of the process, because the
  // position has to count the unused ones too.
  auto readings = client.DeviceReading.Query()
                      .Where(dr::ReadingID((*process)->ReadingID),
                             dr::HasDeviceWith(store::device::TypeID(hardware::kDeviceTypeGPU),
                                               store::device::VendorIDIn(vendor_ids)))
                      .Order(store::Asc("address"))
                      .All();
  if (!readings) return std::unexpected(readings.error());

  std::vector<IndexedDeviceConfiguration> out;
  for (size_t i = 0; i < readings->size(); ++i) {
    int64_t device_id = (*readings)[i]->DeviceID;
    auto used = ProcessUsesDevice(client, process_id, device_id);
    if (!used) return std::unexpected(used.error());
    // Skipping does not renumber. With three cards of which the process uses the first and third,
    // the result holds Index 0 and 2.
    if (!*used) continue;
    auto configuration = mining::DeviceAlgorithmCombinationConfigurationGetOrDefault(
        client, device_id, (*process)->AlgorithmCombinationID);
    if (!configuration) return std::unexpected(configuration.error());
    out.push_back({static_cast<int64_t>(i), std::move(*configuration)});
  }
  return out;
}

Result<int> ProcessApiPort(const store::Client& client, int64_t process_id) {
  auto readings = ProcessUsedDevicesReadings(client, process_id);
  if (!readings) return std::unexpected(readings.error());
  if (readings->empty()) {
    return tolvane::Fail(
        fmt::format("process {} has no device in its start reading: no API port", process_id));
  }
  int64_t address = readings->front()->Address;
  // Only 16 bits take part in the port. Without this check 0x10000 would give 12256, the same port
  // as address 0x0001.
  if (address < 0 || address > 0xFFFF) {
    return tolvane::Fail(fmt::format("no API port for PCI address {}", address));
  }
  // The low byte is weighted by 256 and the high byte, the bus, is added. Address 0x0100 gives
  // 12000 + 0 + 1 = 12001, and 0x0101 gives 12000 + 256 + 1 = 12257. Swapping the bytes keeps
  // cards on different buses on neighbouring low ports.
  int64_t port = kBasePort + 256 * (address & 0xFF) + (address >> 8);
  // Reached only by large low bytes: 0xD2 on bus 0 gives 12000 + 210 * 256 = 65760, which is no
  // valid port.
  if (port > kMaxPort) {
    return tolvane::Fail(
        fmt::format("no API port for the device at PCI address {}: {} is beyond {}",
                    hardware::FormatPCIAddress(address), port, kMaxPort));
  }
  return static_cast<int>(port);
}

}  // namespace miners
