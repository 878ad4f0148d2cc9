#include "daemon/web/api/devices.h"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/app/app.h"
#include "daemon/catalogue/builtin.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/pci_address.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/candidates.h"
#include "daemon/mining/choice.h"
#include "daemon/mining/configuration.h"
#include "daemon/mining/hashrates.h"
#include "daemon/mining/processes.h"
#include "daemon/mining/profitability.h"
#include "daemon/web/api/handlers.h"
#include "daemon/web/api/reply.h"

namespace web::api {
namespace {

using Json = nlohmann::ordered_json;
using tolvane::Fail;
using tolvane::Result;

// A stored value, or null.
template <class T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Sets `key` only when the value is present.
template <class T>
void PutPresent(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

Json CoinAlgorithmJson(const store::CoinAlgorithm& coin_algorithm) {
  return Json{{"id", coin_algorithm.ID},
              {"coin", coin_algorithm.Edges.Coin->Name},
              {"algorithm", coin_algorithm.Edges.Algorithm->Name}};
}

Json DeviceJson(const store::Device& device, const store::DeviceConfiguration& configuration) {
  Json out{{"id", device.ID},
           {"type", device.Edges.Type->Name},
           {"vendor", device.Edges.Vendor->Name},
           {"name", device.Name}};
  PutPresent(out, "memory_size", device.MemorySize);
  PutPresent(out, "integrated", device.Integrated);
  PutPresent(out, "uuid", device.UUID);
  PutPresent(out, "architecture", device.Architecture);
  out["configuration"] = Json{{"disabled", OrNull(configuration.Disabled)}};
  out["algorithm_combinations_url"] = fmt::format("/devices/{}/algorithm-combinations", device.ID);
  return out;
}

Json ReadingJson(const store::DeviceReading& reading) {
  Json out{{"id", reading.ID},
           {"bus", std::string(catalogue::busNames(reading.BusID))},
           {"address", hardware::FormatPCIAddress(reading.Address)}};
  PutPresent(out, "core_temperature", reading.CoreTemperature);
  PutPresent(out, "memory_temperature", reading.MemoryTemperature);
  PutPresent(out, "power_usage", reading.PowerUsage);
  PutPresent(out, "core_clock", reading.CoreClock);
  PutPresent(out, "memory_clock", reading.MemoryClock);
  PutPresent(out, "fan_speed", reading.FanSpeed);
  return out;
}

// The process with the device's own latest hash rates and what they earn.
Result<Json> ProcessJson(const store::Client& client, const store::Process& process,
                         const store::Device& device) {
  const store::AlgorithmCombination& combination = *process.Edges.AlgorithmCombination;
  Json algorithms = Json::array();
  std::optional<double> profitability;
  for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
    Json algorithm = CoinAlgorithmJson(*coin_algorithm);
    auto reading = mining::LastCoinAlgorithmReading(client, process, device, *coin_algorithm);
    if (!reading) return Fail(reading.error());
    if (!*reading) {
      algorithm["reading"] = nullptr;
    } else {
      auto reward = mining::GetCoinAlgorithmHashReward(client, coin_algorithm->ID);
      if (!reward) return Fail(reward.error());
      double earned = static_cast<double>((*reading)->Hashrate) * *reward;
      algorithm["reading"] = Json{{"hashrate", (*reading)->Hashrate}, {"profitability", earned}};
      profitability = profitability.value_or(0) + earned;
    }
    algorithms.push_back(std::move(algorithm));
  }
  const store::MinerVersion& version = *process.Edges.MinerVersion;
  return Json{
      {"id", process.ID},
      {"pid", process.Pid},
      {"algorithm_combination", Json{{"id", combination.ID},
                                     {"algorithms", std::move(algorithms)},
                                     {"profitability", OrNull(profitability)}}},
      {"miner_version",
       Json{{"id", version.ID},
            {"miner", Json{{"id", version.Edges.Miner->ID}, {"name", version.Edges.Miner->Name}}},
            {"version", version.Version}}},
  };
}

// The coin algorithm of the combination with its coin and algorithm, as
// the combination already carries it; read when it is not among them.
Result<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithmOf(
    const store::Client& client, const store::AlgorithmCombination& combination, int64_t id) {
  for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
    if (coin_algorithm->ID == id && coin_algorithm->Edges.Coin && coin_algorithm->Edges.Algorithm) {
      return coin_algorithm;
    }
  }
  return catalogue::CoinAlgorithmByID(client, id);
}

Result<Json> StatsJson(const store::Client& client, const store::AlgorithmCombination& combination,
                       const mining::AlgorithmCombinationStats& stats) {
  Json coin_algorithms = Json::array();
  for (const mining::CoinAlgorithmStats& entry : stats.CoinAlgorithmStats) {
    auto coin_algorithm = CoinAlgorithmOf(client, combination, entry.CoinAlgorithmID);
    if (!coin_algorithm) return Fail(coin_algorithm.error());
    Json item = CoinAlgorithmJson(**coin_algorithm);
    item["hashrate"] = entry.Hashrate;
    item["profitability"] = entry.Profitability;
    coin_algorithms.push_back(std::move(item));
  }
  return Json{
      {"coin_algorithms", std::move(coin_algorithms)},
      {"reading_count", stats.ReadingCount},
      {"process_count", stats.ProcessCount},
      // Whole seconds, cut toward zero.
      {"max_process_duration", stats.MaxProcessDuration / 1000},
      {"error_count", stats.ErrorCount},
      {"benchmark_success", OrNull(stats.BenchmarkSuccess)},
      {"profitability", stats.Profitability},
  };
}

Json CombinationConfigurationJson(const store::DeviceAlgorithmCombinationConfiguration& c) {
  return Json{
      {"disabled", OrNull(c.Disabled)},
      {"core_clock_locked", OrNull(c.CoreClockLocked)},
      {"memory_clock_locked", OrNull(c.MemoryClockLocked)},
      {"core_clock_vf_offset", OrNull(c.CoreClockVfOffset)},
      {"memory_clock_vf_offset", OrNull(c.MemoryClockVfOffset)},
      {"power_limit", OrNull(c.PowerLimit)},
      {"fan_speed", OrNull(c.FanSpeed)},
  };
}

Result<Json> CombinationsJson(
    const store::Client& client,
    const std::vector<mining::AlgorithmCombinationMinersWithStats>& candidates) {
  Json out = Json::array();
  for (const mining::AlgorithmCombinationMinersWithStats& entry : candidates) {
    // The candidates come with their combination's coin algorithms and the
    // device's setting for it, read under the same lock.
    const int64_t combination_id = entry.AlgorithmCombination->ID;
    Json algorithms = Json::array();
    for (const auto& coin_algorithm : entry.AlgorithmCombination->Edges.CoinAlgorithms) {
      algorithms.push_back(CoinAlgorithmJson(*coin_algorithm));
    }
    const auto& configuration = entry.Configuration;

    Json miners = Json::array();
    for (const mining::MinerWithStats& candidate : entry.Miners) {
      auto stats = StatsJson(client, *entry.AlgorithmCombination, candidate.Stats);
      if (!stats) return Fail(stats.error());
      const store::Miner& miner = *candidate.MinerVersion->Edges.Miner;
      miners.push_back(Json{
          {"id", miner.ID},
          {"name", miner.Name},
          {"stats", *std::move(stats)},
          {"configuration", Json{{"disabled", OrNull(candidate.Configuration->Disabled)}}},
      });
    }

    Json item{{"id", combination_id}};
    if (!algorithms.empty()) item["algorithms"] = std::move(algorithms);
    if (!miners.empty()) item["miners"] = std::move(miners);
    item["configuration"] = CombinationConfigurationJson(*configuration);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<Json> DeviceResponseAlgorithmCombinations(const store::Client& client, int64_t device_id) {
  auto device = hardware::DeviceByID(client, device_id);
  if (!device) return Fail(device.error());
  auto candidates = mining::DeviceAlgorithmCombinationsMinersWithStats(client, device_id);
  if (!candidates) return Fail(candidates.error());
  return CombinationsJson(client, *candidates);
}

Result<Json> DeviceRepresentations(const store::Client& client) {
  auto last = hardware::LastDeviceReadings(client);
  if (!last) return Fail(last.error());
  if (last->device_readings.empty()) return Json::array();
  // The route holds the daemon's lock: what the candidates are chosen from
  // is read once for every device, and each device's candidates once for
  // both its list and its choice.
  auto candidate_catalogue = mining::LoadCandidateCatalogue(client);
  if (!candidate_catalogue) return Fail(candidate_catalogue.error());
  // Likewise the live processes, and each one a device runs, loaded once
  // for all its devices.
  auto live = mining::LiveProcesses(client);
  if (!live) return Fail(live.error());
  std::map<int64_t, std::shared_ptr<store::Process>> loaded;

  Json out = Json::array();
  for (const auto& device_reading : last->device_readings) {
    const store::Device& device = *device_reading->Edges.Device;
    auto configuration = mining::DeviceConfigurationGetOrDefault(client, device.ID);
    if (!configuration) return Fail(configuration.error());

    std::optional<Json> process;
    std::shared_ptr<store::Process> running;
    if (auto used = mining::LiveProcessUsing(*live, device.ID)) {
      auto known = loaded.find(used->ID);
      if (known == loaded.end()) {
        auto process = mining::LoadRunningProcess(client, used->ID);
        if (!process) return Fail(process.error());
        known = loaded.emplace(used->ID, *process).first;
      }
      running = known->second;
    }
    if (running) {
      auto built = ProcessJson(client, *running, device);
      if (!built) return Fail(built.error());
      process = *std::move(built);
    }

    auto candidates =
        mining::DeviceAlgorithmCombinationsMinersWithStats(client, device.ID, *candidate_catalogue);
    if (!candidates) return Fail(candidates.error());
    auto combinations = CombinationsJson(client, *candidates);
    if (!combinations) return Fail(combinations.error());
    const mining::DesiredChoice choice = mining::DeviceChoice(**configuration, *candidates);

    Json item{{"id", device_reading->ID},
              {"device", DeviceJson(device, **configuration)},
              {"reading", ReadingJson(*device_reading)}};
    if (choice.State) item["state"] = mining::StateJSON(*choice.State);
    if (process) item["process"] = *std::move(process);
    if (!combinations->empty()) item["algorithm_combinations"] = *std::move(combinations);
    out.push_back(std::move(item));
  }
  return out;
}

Response HandleGetDevices(app::App& app, const Request&) {
  // Never between the statements that store one reading.
  std::lock_guard lock(app.mutex);
  if (auto loaded = app.LoadUserSession(); !loaded) return FailureReply(loaded.error());
  if (!app.session.load()) return UnauthorizedReply();
  // One read transaction for the whole list: its statements share one
  // connection and one snapshot instead of taking a connection and a
  // snapshot each.
  auto snapshot = app.db->Begin(store::sql::TxMode::kRead);
  if (!snapshot) return FailureReply(snapshot.error());
  auto devices = DeviceRepresentations(app.client);
  if (!devices) return FailureReply(devices.error());
  return JsonReply(*devices, Typed::kJson);
}

}  // namespace web::api
