/*
 * Answers a state request in two steps. CollectState runs the queries of a StateSource one after
 * another and gathers plain values into a StateInput; BuildStateResponse then turns that input
 * into JSON text without querying anything. The first failing query ends the collection with its
 * error, so a partly filled input is never returned. The paused flag travels inside the input and
 * shortens both steps: nothing is queried, and the device, performance and earnings parts of the
 * reply stay empty or absent.
 */
#include "daemon/service/state.h"

#include <map>
#include <nlohmann/json.hpp>

#include "common/finite.h"
#include "common/json.h"
#include "common/text.h"
#include "daemon/account/currency.h"

namespace service {
namespace {

using nlohmann::ordered_json;
using tolvane::AsciiUpper;

constexpr int64_t kAlgorithmRandomX = 1;
constexpr int64_t kCoinXel = 12;
constexpr int kDaysPerMonth = 30;
constexpr int64_t kDeviceTypeCpu = 1;

// An absent sensor value becomes an explicit null, so its key still appears in the reply.
template <class T>
ordered_json OrNull(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// {"cpu": ..., "gpus": [...]}: the processor's entry (a later one replaces
// an earlier one) or null, and the other devices' entries in order, or
// null when there are none.
class DeviceGroups {
 public:
  void Add(bool processor, ordered_json entry) {
    if (processor) {
      cpu_ = std::move(entry);
    } else {
      gpus_.push_back(std::move(entry));
    }
  }
  // Writes both keys even when nothing was added, so a reader finds "cpu" and "gpus" in each
  // group. An empty list becomes null, not [].
  void WriteTo(ordered_json& object) const {
    object["cpu"] = cpu_;
    object["gpus"] = gpus_.empty() ? ordered_json(nullptr) : ordered_json(gpus_);
  }

 private:
  ordered_json cpu_ = nullptr;
  std::vector<ordered_json> gpus_;
};

// Only the name and vendor come from the device. The index is 0 for each entry, so two cards of
// one vendor differ only by name and position in the list.
ordered_json SettingsDevice(const StateDevice& device) {
  ordered_json entry;
  entry["name"] = device.name;
  entry["index"] = 0;
  entry["vendor"] = AsciiUpper(device.vendor);
  entry["available"] = true;
  entry["enabled"] = true;
  return entry;
}

// StateDevice carries no usage value, so "usage" is null for each device.
ordered_json MonitoringDevice(const StateDevice& device) {
  ordered_json entry;
  entry["vendor"] = AsciiUpper(device.vendor);
  entry["index"] = 0;
  entry["temperature"] = OrNull(device.core_temperature);
  entry["power"] = OrNull(device.power_usage);
  entry["fan"] = OrNull(device.fan_speed);
  entry["usage"] = nullptr;
  return entry;
}

// The rate arrives already scaled by CollectState and must be written together with its units. A
// live process without a reading yields empty texts and a rate of 0.
ordered_json PerformanceEntry(const DevicePerformance& performance) {
  ordered_json entry;
  entry["vendor"] = AsciiUpper(performance.vendor);
  entry["index"] = 0;
  entry["coin"] = AsciiUpper(performance.coin);
  entry["miner"] = AsciiUpper(performance.miner);
  entry["hashrate"] = performance.hashrate;
  entry["units"] = performance.units;
  return entry;
}

// Daily and monthly earnings per currency code, in ascending code order.
ordered_json Profitability(const StateInput& input) {
  // Stays absent until some device has a total, which keeps "nothing known" (null maps) apart from
  // a known total of 0 (amounts of 0).
  std::optional<double> total;
  for (const StateDevice& device : input.devices) {
    if (device.total) total = tolvane::Finite(total.value_or(0) + *device.total);
  }
  ordered_json profitability;
  if (!total) {
    profitability["daily"] = nullptr;
    profitability["monthly"] = nullptr;
    return profitability;
  }
  std::map<std::string, double> daily;
  std::map<std::string, double> monthly;
  // Writing through std::map sorts the codes, and if a code occurs twice the later rate wins.
  for (const auto& [code, rate] : input.rates) {
    // A rate is what one dollar is worth in the currency, so the amount is
    // the dollars times the rate, as the page shows it. A currency without
    // a rate (0) is left out.
    if (!(rate > 0)) continue;
    const double amount = tolvane::Finite(*total * rate);
    daily[code] = amount;
    // With a total of 2 and a rate of 0.5, the daily amount is 1 and the monthly one 30. The month
    // is built from the already limited daily amount and limited again, since the multiplication
    // can overflow once more.
    monthly[code] = tolvane::Finite(amount * kDaysPerMonth);
  }
  auto as_object = [](const std::map<std::string, double>& amounts) {
    // Starts as an object because a default JSON value is null: when no currency has a rate, the
    // maps are written as {} and not as null.
    ordered_json object = ordered_json::object();
    for (const auto& [code, amount] : amounts) object[code] = amount;
    return object;
  };
  profitability["daily"] = as_object(daily);
  profitability["monthly"] = as_object(monthly);
  return profitability;
}

}  // namespace

// The algorithm is tested before the coin, so coin 12 on algorithm 1 is still shown in H/s.
// Otherwise 2,500,000 becomes 2500 kH/s for coin 12 and 2.5 MH/s for other coins. The units view
// points at a string literal and so outlives the call.
ScaledHashrate ScaleHashrate(int64_t hashrate, const store::CoinAlgorithm& coin_algorithm) {
  double rate = static_cast<double>(hashrate);
  if (coin_algorithm.AlgorithmID == kAlgorithmRandomX) return {rate, "H/s"};
  if (coin_algorithm.CoinID == kCoinXel) return {rate / 1000, "kH/s"};
  return {rate / 1000000, "MH/s"};
}

tolvane::Result<std::string> BuildStateResponse(const StateInput& input) {
  ordered_json settings;
  settings["computerName"] = input.computer_name;
  DeviceGroups settings_devices;

  ordered_json state;
  state["type"] = input.paused ? "PAUSED" : "MINING";
  state["mode"] = "QMX";

  // Left unset when paused, so the payload then has no "monitoring" key at all, unlike the null
  // entries used elsewhere.
  std::optional<ordered_json> monitoring;
  if (input.paused) {
    // The group is still empty here, so paused settings carry null for both "cpu" and "gpus",
    // whatever devices the input holds.
    settings_devices.WriteTo(settings);
  } else {
    DeviceGroups monitoring_devices;
    DeviceGroups performance_devices;
    for (const StateDevice& device : input.devices) {
      settings_devices.Add(device.processor, SettingsDevice(device));
      monitoring_devices.Add(device.processor, MonitoringDevice(device));
      if (device.performance) {
        performance_devices.Add(device.processor, PerformanceEntry(*device.performance));
      }
    }
    settings_devices.WriteTo(settings);
    ordered_json performance;
    performance_devices.WriteTo(performance);
    state["profitability"] = Profitability(input);
    state["performance"] = std::move(performance);
    // emplace() makes a null JSON value, which the first key assignment in WriteTo turns into an
    // object.
    monitoring_devices.WriteTo(monitoring.emplace());
  }
  settings["currency"] = "USD";

  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the message.
  ordered_json payload;
  payload["state"] = std::move(state);
  payload["computerName"] = "";
  payload["settings"] = std::move(settings);
  if (monitoring) payload["monitoring"] = std::move(*monitoring);

  ordered_json message;
  message["client"] = "app";
  message["command"] = "app.stateResponse";
  message["payload"] = std::move(payload);
  return tolvane::json::Marshal(message);
}

tolvane::Result<StateInput> CollectState(const StateSource& source, bool paused,
                                         std::string computer_name) {
  StateInput input;
  input.paused = paused;
  input.computer_name = std::move(computer_name);
  if (paused) return input;

  auto readings = source.last_device_readings();
  if (!readings) return std::unexpected(readings.error());
  // Becomes true once a device has a total. Without one the earnings are null anyway, so the
  // currency queries are skipped.
  bool earning = false;
  for (const auto& reading : *readings) {
    if (!reading->Edges.Device) continue;
    const store::Device& device = *reading->Edges.Device;
    // This reference holds for one pass only: the next emplace_back may move the vector's
    // elements.
    StateDevice& entry = input.devices.emplace_back();
    entry.name = device.Name;
    entry.vendor = device.Edges.Vendor ? device.Edges.Vendor->Name : "";
    entry.processor = device.TypeID == kDeviceTypeCpu;
    entry.core_temperature = reading->CoreTemperature;
    entry.power_usage = reading->PowerUsage;
    entry.fan_speed = reading->FanSpeed;

    auto process = source.device_running_process(device.ID);
    if (!process) return std::unexpected(process.error());
    if (!*process) continue;
    // Created before a reading is looked for, so a miner that has just started already gets an
    // entry, though an empty one.
    DevicePerformance& performance = entry.performance.emplace();
    const auto& combination = (*process)->Edges.AlgorithmCombination;
    if (!combination) continue;
    for (const auto& coin_algorithm : combination->Edges.CoinAlgorithms) {
      auto last = source.last_coin_algorithm_reading(**process, device, *coin_algorithm);
      if (!last) return std::unexpected(last.error());
      // Leaves the total unset, so a later coin algorithm that has a reading can still become the
      // one shown.
      if (!*last) continue;
      int64_t hashrate = (*last)->Hashrate;
      // The entry shows one coin algorithm: the first with a rate (every
      // built-in combination has just one).
      if (!entry.total) {
        ScaledHashrate scaled = ScaleHashrate(hashrate, *coin_algorithm);
        performance.vendor = entry.vendor;
        performance.coin = coin_algorithm->Edges.Coin ? coin_algorithm->Edges.Coin->Name : "";
        const auto& version = (*process)->Edges.MinerVersion;
        performance.miner = version && version->Edges.Miner ? version->Edges.Miner->Name : "";
        performance.hashrate = scaled.value;
        performance.units = std::string(scaled.units);
      }
      // A missing reward is an error by the source's contract, so one coin algorithm with a hash
      // rate but no reward fails the whole reply.
      auto reward = source.coin_algorithm_hash_reward(coin_algorithm->ID);
      if (!reward) return std::unexpected(reward.error());
      // Uses the unscaled H/s, not the displayed value: rates of 1000 and 500 with rewards of
      // 0.001 and 0.002 add up to 2. Setting the total also marks the shown coin algorithm as
      // chosen, so later ones add only to the sum.
      entry.total =
          tolvane::Finite(entry.total.value_or(0) + static_cast<double>(hashrate) * *reward);
    }
    earning = earning || entry.total.has_value();
  }

  if (earning) {
    for (int64_t id : account::currencies) {
      auto rate = source.latest_currency_rate(id);
      if (!rate) return std::unexpected(rate.error());
      // Rates of 0 are passed on here; Profitability drops them.
      input.rates.emplace_back(AsciiUpper(account::CurrencyName(id)), *rate);
    }
  }
  return input;
}

}  // namespace service
