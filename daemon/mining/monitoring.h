#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "daemon/hardware/detection.h"
#include "daemon/service/api.h"
#include "daemon/store/client.h"

// The monitoring report the daemon sends to the mining service: the hash
// rate of the newest reading summed per coin, and the graphics cards of
// that reading with their sensor values.

namespace mining {

// The device readings of the newest reading in ascending address order,
// each with its device and the device's type and vendor; empty without a
// reading.
tolvane::Result<hardware::DeviceReadings> LastReadningDeviceReadings(const store::Client& client);

// Coin id -> the sum of the readings' hash rates of that coin. The readings
// carry their coin algorithm.
std::map<int64_t, int64_t> CoinHashrates(
    const std::vector<std::shared_ptr<store::CoinAlgorithmReading>>& readings);

// One entry per graphics card among the readings, in their order: its PCI
// bus, name and, where the reading has them, core temperature, fan speed
// and power usage. The processor is never listed.
std::vector<service::HeartbeatDevice> HeartbeatDevices(const hardware::DeviceReadings& readings);

// Sends the report of the newest reading under the session's token and the
// computer's service id. A failing read of the hash rates fails the report;
// one of the device readings leaves the cards out.
tolvane::Status SendMonitoring(const store::Client& client, const store::Session& session,
                               const store::Computer& computer);

}  // namespace mining
