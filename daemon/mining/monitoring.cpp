/*
 * Builds and sends the monitoring report from what the store holds of the newest reading.
 * SendMonitoring reads the coin-algorithm readings first, then the device readings, shapes each
 * with a pure helper and hands both to the service call, whose status it returns. Nothing is
 * written to the store.
 */
#include "daemon/mining/monitoring.h"

#include "daemon/hardware/readings.h"
#include "daemon/mining/hashrates.h"

namespace mining {

tolvane::Result<hardware::DeviceReadings> LastReadningDeviceReadings(const store::Client& client) {
  auto last = hardware::LastDeviceReadings(client, "address");
  if (!last) return std::unexpected(last.error());
  return std::move(last->device_readings);
}

std::map<int64_t, int64_t> CoinHashrates(
    const std::vector<std::shared_ptr<store::CoinAlgorithmReading>>& readings) {
  std::map<int64_t, int64_t> out;
  for (const auto& reading : readings) {
    const auto& coin_algorithm = reading->Edges.CoinAlgorithm;
    // A new key starts at 0, so rates of 100 and 50 for coin 3 give 3 -> 150. Readings without a
    // loaded coin algorithm are summed under key 0 instead of being dropped.
    out[coin_algorithm ? coin_algorithm->CoinID : 0] += reading->Hashrate;
  }
  return out;
}

std::vector<service::HeartbeatDevice> HeartbeatDevices(const hardware::DeviceReadings& readings) {
  std::vector<service::HeartbeatDevice> out;
  for (const auto& reading : readings) {
    const auto& device = reading->Edges.Device;
    if (!device || device->TypeID != hardware::kDeviceTypeGPU) continue;
    // The shift drops the low eight bits of the address: 0x0300 becomes 3.
    out.push_back({.PCIID = reading->Address >> 8,
                   .Name = device->Name,
                   .Temp = reading->CoreTemperature,
                   .Fan = reading->FanSpeed,
                   .Watts = reading->PowerUsage});
  }
  return out;
}

tolvane::Status SendMonitoring(const store::Client& client, const store::Session& session,
                               const store::Computer& computer) {
  auto rates = LastReadingCoinAlgorithmReadings(client);
  if (!rates) return std::unexpected(rates.error());
  // Without the device readings the report still carries the hash rates.
  auto devices = LastReadningDeviceReadings(client);
  // A failed device read sends an empty card list, the same as a computer without graphics cards.
  return service::TolvaneApiMonitoring(
      session.AuthToken, computer.ServerComputerID, CoinHashrates(*rates),
      devices ? HeartbeatDevices(*devices) : std::vector<service::HeartbeatDevice>{});
}

}  // namespace mining
