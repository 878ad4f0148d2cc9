#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "daemon/store/client.h"

namespace service {

// A hash rate as the service's web site shows it.
struct ScaledHashrate {
  double value = 0;
  std::string_view units;
};

// randomx (algorithm 1) in "H/s", the xel coin (coin 12) in "kH/s",
// everything else in "MH/s"; `hashrate` is in hashes per second.
ScaledHashrate ScaleHashrate(int64_t hashrate, const store::CoinAlgorithm& coin_algorithm);

// What a live miner on a device is seen doing. All empty (and a rate of 0)
// while none of its coin algorithms has a reading yet.
struct DevicePerformance {
  std::string vendor;
  std::string coin;
  std::string miner;
  double hashrate = 0;
  std::string units;
};

// One device of the newest reading, with what the state reply shows of it.
struct StateDevice {
  std::string name;
  std::string vendor;  // as stored; the reply writes it in upper case
  bool processor = false;
  std::optional<int64_t> core_temperature;
  std::optional<int64_t> power_usage;
  std::optional<int64_t> fan_speed;
  // Present when a live process uses the device.
  std::optional<DevicePerformance> performance;
  // The sum of hash rate x reward over the coin algorithms with a reading;
  // absent while none has one.
  std::optional<double> total;
};

// Everything the state reply shows, gathered before it is written.
struct StateInput {
  bool paused = false;
  // The name of the computer the daemon holds.
  std::string computer_name;
  // In the order of the newest reading's device readings.
  std::vector<StateDevice> devices;
  // The rate of every display currency, in the currencies' order, as
  // (upper-case code, rate); only read when some device has a total.
  std::vector<std::pair<std::string, double>> rates;
};

// The "app.stateResponse" message: paused, the state and the settings
// only; else the devices' settings and sensor values, each live miner's
// rate and the expected earnings per currency (the devices' totals added
// up, times each currency's rate per day, times 30 per month). A currency
// without a rate (0) is left out of both maps; an amount too large for a
// double is written as the largest one.
tolvane::Result<std::string> BuildStateResponse(const StateInput& input);

// The store's answers that the state reply reads, one query each. Every
// function may fail; the reply then fails with that error.
struct StateSource {
  // The device readings of the newest reading in ascending id order, each
  // with its device and the device's type and vendor; empty without one.
  std::function<tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>>()>
      last_device_readings;
  // The live process that uses the device, with its miner version and
  // miner and its combination's coin algorithms (with coin and algorithm);
  // null without one.
  std::function<tolvane::Result<std::shared_ptr<store::Process>>(int64_t device_id)>
      device_running_process;
  // The latest hash rate of that coin algorithm for that process and
  // device; null without one.
  std::function<tolvane::Result<std::shared_ptr<store::CoinAlgorithmReading>>(
      const store::Process&, const store::Device&, const store::CoinAlgorithm&)>
      last_coin_algorithm_reading;
  // The stored reward per hash unit of a coin algorithm; an error without
  // one.
  std::function<tolvane::Result<double>(int64_t coin_algorithm_id)> coin_algorithm_hash_reward;
  // The newest rate of a currency; 0 without one.
  std::function<tolvane::Result<double>(int64_t currency_id)> latest_currency_rate;
};

// The state source over the daemon's store. `client` outlives it.
StateSource StoreStateSource(const store::Client& client);

// Gathers the state: each device of the newest reading, the live process
// that uses it, that process's latest hash rates and their rewards, and the
// currency rates when some device earns. Reads nothing when paused. Takes
// no lock: a reading stored meanwhile may show without its device or
// hash-rate readings.
tolvane::Result<StateInput> CollectState(const StateSource& source, bool paused,
                                         std::string computer_name);

}  // namespace service
