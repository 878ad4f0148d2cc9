/*
 * Builds the JSON of the device list and of one device's algorithm combinations, writing straight
 * into a text Writer instead of building a document first. HandleGetDevices takes the lock, checks
 * the session and opens the read transaction; DeviceRepresentations then loads what the devices
 * share and writes one entry per device through the helpers. A helper that fails returns at once
 * with its objects still open, so the text in the Writer is usable only after success.
 */
#include "daemon/web/api/devices.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/finite.h"
#include "common/json.h"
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

using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;
using tolvane::json::Writer;

// Writes `key` only when the value is present.
template <class T>
void PutPresent(Writer& out, std::string_view key, const std::optional<T>& value) {
  // Presence decides, not the value: an optional that holds 0 or false is still written, while an
  // empty one leaves no key at all, not even null.
  if (value) out.Member(key, *value);
}

// Adds members to an object the caller has opened and will close, so that callers can append their
// own. The coin and algorithm edges must be loaded, since both are dereferenced unchecked.
void CoinAlgorithmMembers(Writer& out, const store::CoinAlgorithm& coin_algorithm) {
  out.Member("id", coin_algorithm.ID)
      .Member("coin", coin_algorithm.Edges.Coin->Name)
      .Member("algorithm", coin_algorithm.Edges.Algorithm->Name);
}

// The configuration is passed in rather than taken from the device, because a device without a
// stored one is shown with the default. The type and vendor edges must be loaded.
void DeviceJson(Writer& out, const store::Device& device,
                const store::DeviceConfiguration& configuration) {
  out.BeginObject()
      .Member("id", device.ID)
      .Member("type", device.Edges.Type->Name)
      .Member("vendor", device.Edges.Vendor->Name)
      .Member("name", device.Name);
  PutPresent(out, "memory_size", device.MemorySize);
  PutPresent(out, "integrated", device.Integrated);
  PutPresent(out, "uuid", device.UUID);
  PutPresent(out, "architecture", device.Architecture);
  out.Key("configuration").BeginObject().Member("disabled", configuration.Disabled).EndObject();
  // Gives the client the path for this device's combinations: device 7 yields
  // "/devices/7/algorithm-combinations".
  out.Member("algorithm_combinations_url",
             fmt::format("/devices/{}/algorithm-combinations", device.ID));
  out.EndObject();
}

// A sensor value the device did not report is left out, so a reader can tell a missing fan speed
// from a fan standing still at 0.
void ReadingJson(Writer& out, const store::DeviceReading& reading) {
  out.BeginObject()
      .Member("id", reading.ID)
      .Member("bus", catalogue::busNames(reading.BusID))
      .Member("address", hardware::FormatPCIAddress(reading.Address));
  PutPresent(out, "core_temperature", reading.CoreTemperature);
  PutPresent(out, "memory_temperature", reading.MemoryTemperature);
  PutPresent(out, "power_usage", reading.PowerUsage);
  PutPresent(out, "core_clock", reading.CoreClock);
  PutPresent(out, "memory_clock", reading.MemoryClock);
  PutPresent(out, "fan_speed", reading.FanSpeed);
  out.EndObject();
}

// The process with the device's own latest hash rates and what they earn.
Status ProcessJson(Writer& out, const store::Client& client, mining::RewardCache& rewards,
                   const store::Process& process, const store::Device& device) {
  const store::AlgorithmCombination& combination = *process.Edges.AlgorithmCombination;
  out.BeginObject().Member("id", process.ID).Member("pid", process.Pid);
  out.Key("algorithm_combination").BeginObject().Member("id", combination.ID);
  out.Key("algorithms").BeginArray();
  // Stays empty until an algorithm with a reading is found, which keeps a process that has not
  // reported yet apart from one that earns 0.
  std::optional<double> profitability;
  for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
    out.BeginObject();
    CoinAlgorithmMembers(out, *coin_algorithm);
    // Looked up for this device as well as the process, because one process can run on several
    // devices and each entry shows only its own share.
    auto reading = mining::LastCoinAlgorithmReading(client, process, device, *coin_algorithm);
    if (!reading) return Fail(reading.error());
    if (!*reading) {
      // Written as an explicit null, unlike the optional members of a device, and the algorithm
      // adds nothing to the sum.
      out.Member("reading", nullptr);
    } else {
      auto reward = mining::CachedReward(client, rewards, coin_algorithm->ID);
      if (!reward) return Fail(reward.error());
      // Hash rate times the reward per unit of hash rate: 2000 at a reward of 0.0001 earns 0.2.
      // Both the product and the running sum pass through Finite, since JSON has no notation for
      // infinity or NaN.
      double earned = tolvane::Finite(static_cast<double>((*reading)->Hashrate) * *reward);
      out.Key("reading")
          .BeginObject()
          .Member("hashrate", (*reading)->Hashrate)
          .Member("profitability", earned)
          .EndObject();
      // Two algorithms earning 0.2 and 0.05 bring the process to 0.25; value_or supplies the 0 for
      // the first.
      profitability = tolvane::Finite(profitability.value_or(0) + earned);
    }
    out.EndObject();
  }
  // Closes the algorithm list, adds the sum beside it and closes the combination, so the total
  // belongs to the combination and not to the process object.
  out.EndArray().Member("profitability", profitability).EndObject();
  const store::MinerVersion& version = *process.Edges.MinerVersion;
  out.Key("miner_version")
      .BeginObject()
      .Member("id", version.ID)
      .Key("miner")
      .BeginObject()
      .Member("id", version.Edges.Miner->ID)
      .Member("name", version.Edges.Miner->Name)
      .EndObject()
      .Member("version", version.Version)
      .EndObject();
  out.EndObject();
  return {};
}

// The coin algorithm of the combination with its coin and algorithm, as
// the combination already carries it; read when it is not among them.
Result<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithmOf(
    const store::Client& client, const store::AlgorithmCombination& combination, int64_t id) {
  for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
    // The edges are tested as well as the id, because CoinAlgorithmMembers dereferences them; an
    // entry without them is read from the store instead.
    if (coin_algorithm->ID == id && coin_algorithm->Edges.Coin && coin_algorithm->Edges.Algorithm) {
      return coin_algorithm;
    }
  }
  return catalogue::CoinAlgorithmByID(client, id);
}

// Writes one complete object and can fail midway, since a coin algorithm that the combination does
// not carry has to be read from the store.
Status StatsJson(Writer& out, const store::Client& client,
                 const store::AlgorithmCombination& combination,
                 const mining::AlgorithmCombinationStats& stats) {
  out.BeginObject().Key("coin_algorithms").BeginArray();
  for (const mining::CoinAlgorithmStats& entry : stats.CoinAlgorithmStats) {
    auto coin_algorithm = CoinAlgorithmOf(client, combination, entry.CoinAlgorithmID);
    if (!coin_algorithm) return Fail(coin_algorithm.error());
    out.BeginObject();
    CoinAlgorithmMembers(out, **coin_algorithm);
    out.Member("hashrate", entry.Hashrate).Member("profitability", entry.Profitability);
    out.EndObject();
  }
  // The remaining figures cover the miner's combination as a whole. A stored duration of 1999 is
  // written as 1.
  out.EndArray()
      .Member("reading_count", stats.ReadingCount)
      .Member("process_count", stats.ProcessCount)
      // Whole seconds, cut toward zero.
      .Member("max_process_duration", stats.MaxProcessDuration / 1000)
      .Member("error_count", stats.ErrorCount)
      .Member("benchmark_success", stats.BenchmarkSuccess)
      .Member("profitability", stats.Profitability)
      .EndObject();
  return {};
}

// All seven keys are written unconditionally, so the object has the same shape for every
// combination, in contrast to the readings of a device.
void CombinationConfigurationJson(Writer& out,
                                  const store::DeviceAlgorithmCombinationConfiguration& c) {
  out.BeginObject()
      .Member("disabled", c.Disabled)
      .Member("core_clock_locked", c.CoreClockLocked)
      .Member("memory_clock_locked", c.MemoryClockLocked)
      .Member("core_clock_vf_offset", c.CoreClockVfOffset)
      .Member("memory_clock_vf_offset", c.MemoryClockVfOffset)
      .Member("power_limit", c.PowerLimit)
      .Member("fan_speed", c.FanSpeed)
      .EndObject();
}

// Serves both the full device list and the route of a single device, so a change of shape here
// shows in both. It takes the candidates as given, in their order, and does no choosing of its
// own.
Status CombinationsJson(
    Writer& out, const store::Client& client,
    const std::vector<mining::AlgorithmCombinationMinersWithStats>& candidates) {
  out.BeginArray();
  for (const mining::AlgorithmCombinationMinersWithStats& entry : candidates) {
    // The candidates come with their combination's coin algorithms and the
    // device's setting for it, read under the same lock.
    const store::AlgorithmCombination& combination = *entry.AlgorithmCombination;
    out.BeginObject().Member("id", combination.ID);
    // An empty list leaves its key out rather than giving an empty array; the miners below follow
    // the same rule, while the combination's configuration is always present.
    if (!combination.Edges.CoinAlgorithms.empty()) {
      out.Key("algorithms").BeginArray();
      for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
        out.BeginObject();
        CoinAlgorithmMembers(out, *coin_algorithm);
        out.EndObject();
      }
      out.EndArray();
    }
    if (!entry.Miners.empty()) {
      out.Key("miners").BeginArray();
      for (const mining::MinerWithStats& candidate : entry.Miners) {
        // Needs the miner version and its miner edge loaded on every candidate.
        const store::Miner& miner = *candidate.MinerVersion->Edges.Miner;
        out.BeginObject().Member("id", miner.ID).Member("name", miner.Name).Key("stats");
        if (Status s = StatsJson(out, client, combination, candidate.Stats); !s) return s;
        // The first EndObject closes this configuration and the second the miner's object opened
        // before the stats.
        out.Key("configuration")
            .BeginObject()
            .Member("disabled", candidate.Configuration->Disabled)
            .EndObject()
            .EndObject();
      }
      out.EndArray();
    }
    out.Key("configuration");
    CombinationConfigurationJson(out, *entry.Configuration);
    out.EndObject();
  }
  out.EndArray();
  return {};
}

}  // namespace

// A failed lookup leaves `out` untouched, but a failure while writing leaves an unfinished array
// in it, so the caller must drop the text on any error.
Status DeviceResponseAlgorithmCombinations(Writer& out, const store::Client& client,
                                           int64_t device_id) {
  // Fails for a device that is not stored.
  auto candidates = mining::DeviceAlgorithmCombinationsMinersWithStats(client, device_id);
  if (!candidates) return Fail(candidates.error());
  return CombinationsJson(out, client, *candidates);
}

// Works in two passes over the last readings: the first collects the processes in use so that they
// can be loaded together, the second writes the entries. The caller is expected to hold the
// daemon's lock and a read transaction, so that both passes see the same state.
Result<std::string> DeviceRepresentations(const store::Client& client) {
  auto last = hardware::LastDeviceReadings(client);
  if (!last) return Fail(last.error());
  // About ten thousand bytes a device; reserved so that the text is not
  // copied as it grows.
  Writer out(16384 * last->device_readings.size());
  out.BeginArray();
  // With no devices the answer is "[]" and none of the loading below is done. Finish is called on
  // an rvalue because it uses the writer up.
  if (last->device_readings.empty()) return std::move(out.EndArray()).Finish();
  // The route holds the daemon's lock: what the candidates are chosen from
  // is read once for every device, and each device's candidates once for
  // both its list and its choice.
  auto candidate_catalogue = mining::LoadCandidateCatalogue(client);
  if (!candidate_catalogue) return Fail(candidate_catalogue.error());
  // Likewise the live processes, and each one a device runs, loaded once
  // for all its devices.
  auto live = mining::LiveProcesses(client);
  if (!live) return Fail(live.error());
  std::vector<int64_t> used_ids;
  for (const auto& device_reading : last->device_readings) {
    auto used = mining::LiveProcessUsing(*live, device_reading->Edges.Device->ID);
    // Devices that share a process would otherwise request it repeatedly: two devices on process 7
    // and one on process 9 give the ids 7 and 9. The linear search is enough for a list no longer
    // than the number of devices.
    if (used && std::ranges::find(used_ids, used->ID) == used_ids.end()) {
      used_ids.push_back(used->ID);
    }
  }
  auto running_processes = mining::LoadRunningProcesses(client, used_ids);
  if (!running_processes) return Fail(running_processes.error());
  std::map<int64_t, std::shared_ptr<store::Process>> loaded;
  // The pointers move into the map, so the entries of running_processes are empty from here on and
  // processes are found through `loaded`.
  for (auto& process : *running_processes) loaded.emplace(process->ID, std::move(process));

  for (const auto& device_reading : last->device_readings) {
    const store::Device& device = *device_reading->Edges.Device;
    // Fetched once and used twice, for the choice and for the device's JSON, so that the two
    // cannot disagree.
    auto configuration = mining::DeviceConfigurationGetOrDefault(client, device.ID);
    if (!configuration) return Fail(configuration.error());

    std::shared_ptr<store::Process> running;
    if (auto used = mining::LiveProcessUsing(*live, device.ID)) {
      // A live process that is not among the loaded ones leaves `running` empty, and the device is
      // then listed without a "process" member instead of failing the whole list.
      if (auto known = loaded.find(used->ID); known != loaded.end()) running = known->second;
    }

    auto candidates =
        mining::DeviceAlgorithmCombinationsMinersWithStats(client, device, *candidate_catalogue);
    if (!candidates) return Fail(candidates.error());
    // Made from the very candidates that are listed further down, so the state shown matches them.
    const mining::DesiredChoice choice = mining::DeviceChoice(**configuration, *candidates);

    out.BeginObject().Member("id", device_reading->ID).Key("device");
    DeviceJson(out, device, **configuration);
    out.Key("reading");
    ReadingJson(out, *device_reading);
    // Left out when the choice carries no state.
    if (choice.State) out.Member("state", mining::StateJSON(*choice.State));
    if (running) {
      out.Key("process");
      // Uses the reward cache of the candidate catalogue, so that all devices in one answer draw
      // on the same cached rewards.
      Status s = ProcessJson(out, client, *candidate_catalogue->rewards, *running, device);
      if (!s) return Fail(s.error());
    }
    if (!candidates->empty()) {
      out.Key("algorithm_combinations");
      // The error is wrapped again because this function returns a Result of a string, not a bare
      // Status. Any failure gives up the whole list; no partial one is returned.
      if (Status s = CombinationsJson(out, client, *candidates); !s) return Fail(s.error());
    }
    out.EndObject();
  }
  return std::move(out.EndArray()).Finish();
}

Response HandleGetDevices(app::App& app, const Request&) {
  // Never between the statements that store one reading.
  std::lock_guard lock(app.mutex);
  // Loading comes before the check of the session pointer: a failure to load is reported as an
  // error, and only a successful load that finds no session answers as unauthorized.
  if (auto loaded = app.LoadUserSession(); !loaded) return FailureReply(loaded.error());
  if (!app.session.load()) return UnauthorizedReply();
  // One read transaction for the whole list: its statements share one
  // connection and one snapshot instead of taking a connection and a
  // snapshot each.
  auto snapshot = app.db->Begin(store::sql::TxMode::kRead);
  if (!snapshot) return FailureReply(snapshot.error());
  auto devices = DeviceRepresentations(app.client);
  if (!devices) return FailureReply(devices.error());
  // The text is already JSON and is moved into the reply, which avoids parsing or copying a large
  // list.
  return JsonTextReply(*std::move(devices), Typed::kJson);
}

}  // namespace web::api
