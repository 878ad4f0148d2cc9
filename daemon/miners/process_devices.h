#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "daemon/store/client.h"

// What the miner adapters ask about a stored process: its devices in its
// start reading, their configurations and positions, and its API port.
// Every answer comes from rows that do not change while the process lives,
// so a process always gets the same answers.

namespace miners {

// One GPU a process uses, with its position among the start reading's GPUs
// of the asked vendors (ordered by PCI address; GPUs the process does not
// use count too).
struct IndexedDeviceConfiguration {
  int64_t Index = 0;
  // The card's configuration for the process's combination; an unsaved
  // empty record when none is stored.
  std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration> Configuration;
};

// The device readings of the process's start reading that belong to its
// devices, highest PCI address first.
tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>> ProcessUsedDevicesReadings(
    const store::Client& client, int64_t process_id);

tolvane::Result<bool> ProcessUsesDevice(const store::Client& client, int64_t process_id,
                                        int64_t device_id);

// The GPUs of `vendor_ids` that the process uses, in PCI address order.
tolvane::Result<std::vector<IndexedDeviceConfiguration>> ProcessUsedDevicesConfiguration(
    const store::Client& client, int64_t process_id, const std::vector<int64_t>& vendor_ids);

// 12000 plus the byte-swapped PCI address of the process's highest device
// (the processor's address 0 gives 12000). An address whose port would lie
// beyond 65535 fails instead of wrapping onto another miner's port.
tolvane::Result<int> ProcessApiPort(const store::Client& client, int64_t process_id);

}  // namespace miners
