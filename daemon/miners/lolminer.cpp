// lolMiner: NVIDIA and AMD cards; answers its hash rates per algorithm as
// a list of per-worker values scaled by a performance factor.
#include <fmt/core.h>

#include "daemon/hardware/pci_address.h"
#include "daemon/miners/adapter.h"

namespace miners {
namespace {

using tolvane::Result;

// Decoded before anything is normalised, so a wrong type anywhere fails.
struct LolMinerAPIResponse {
  // The names are the answer's own keys. Index becomes the device number in the common form, and
  // PCIE_Address may be empty, in which case the device is reported without an address.
  struct Worker {
    int64_t Index;
    std::string Name;
    std::string PCIE_Address;
  };
  struct Algorithm {
    std::string Algorithm;
    double Performance_Factor;
    // Position i belongs to Workers[i]. The values are in units of Performance_Factor, so they
    // mean hashes per second only after multiplication by it.
    std::vector<double> Worker_Performance;
  };
  std::vector<Worker> Workers;
  std::vector<Algorithm> Algorithms;
};

// Copies the answer into typed structs and returns no error of its own. A value of the wrong type
// surfaces as json::Malformed, which QueryApiWith turns into a failed Result.
LolMinerAPIResponse Decode(const json::Value& answer) {
  LolMinerAPIResponse out;
  for (const json::Value& worker : answer["Workers"].List()) {
    out.Workers.push_back(
        {worker["Index"].Integer(), worker["Name"].Text(), worker["PCIE_Address"].Text()});
  }
  for (const json::Value& algorithm : answer["Algorithms"].List()) {
    std::vector<double> performance;
    for (const json::Value& value : algorithm["Worker_Performance"].List()) {
      performance.push_back(value.Number());
    }
    out.Algorithms.push_back({algorithm["Algorithm"].Text(),
                              algorithm["Performance_Factor"].Number(), std::move(performance)});
  }
  return out;
}

// Turns the answer inside out: lolMiner groups rates by algorithm, the common form groups them by
// device. Two workers and two algorithms therefore become two device entries with two rates each,
// the rates in the order of Algorithms.
Result<MinerAPIResponse> Normalise(const json::Value& answer) {
  LolMinerAPIResponse decoded = Decode(answer);
  MinerAPIResponse out;
  for (size_t i = 0; i < decoded.Workers.size(); ++i) {
    const auto& worker = decoded.Workers[i];
    // lolMiner writes "bus:device" in decimal; the daemon's form is
    // hexadecimal "bb:dd.f".
    std::string address;
    if (!worker.PCIE_Address.empty()) {
      auto parsed = hardware::ParseMinerPCIAddress(worker.PCIE_Address);
      // The next line dereferences parsed, so this relies on json::Fail not returning. One
      // unreadable address rejects the whole answer, not just that worker.
      if (!parsed) json::Fail(fmt::format("Workers[{}].PCIE_Address", i), parsed.error().Message());
      address = hardware::FormatPCIAddress(*parsed);
    }
    MinerAPIDeviceHashrate entry{{"gpu", worker.Index, address, worker.Name}, {}};
    for (size_t j = 0; j < decoded.Algorithms.size(); ++j) {
      const auto& algorithm = decoded.Algorithms[j];
      // The algorithm's position comes first and the worker's second, as in the answer, so
      // Algorithms[0].Worker_Performance[1] is the second worker's rate for the first algorithm.
      std::string path = fmt::format("Algorithms[{}].Worker_Performance[{}]", j, i);
      // One value per worker is what the answer promises; fewer cannot be
      // told apart from a shifted list.
      if (i >= algorithm.Worker_Performance.size()) {
        json::Fail(path, "missing");
      }
      // Scale before truncating. With 61.5 and a factor of 1000000 this gives 61500000, while
      // truncating first would give 61000000.
      int64_t rate =
          json::Truncate(algorithm.Worker_Performance[i] * algorithm.Performance_Factor, path);
      entry.Hashrate.push_back({{static_cast<int64_t>(j), algorithm.Algorithm}, rate});
    }
    out.Devices.push_back(std::move(entry));
  }
  // Only the first gap is reported, and Workers comes first because without workers there is no
  // device to attach a rate to.
  out.Lacking = LackingList("lolMiner", answer, "Workers");
  if (out.Lacking.empty()) out.Lacking = LackingList("lolMiner", answer, "Algorithms");
  return out;
}

// The descriptor's functions hold a reference to this object, so it has to live as long as the
// program does.
const Adapter kAdapter{
    .vendors = {hardware::kVendorNVIDIA, hardware::kVendorAMD},
    .placeholder = "*",
    .group =
        [](Args& args, const GroupInput& e) {
          // Runs once per coin of the combination, so a combination of two coins repeats the four
          // flags, and each set has to stay together.
          args.insert(args.end(),
                      {"--algo", AlgorithmArgument(lolMinerCoinAlgorithmMap(), e.coin_algorithm_id),
                       "--pool", e.url, "--user", e.user, "--pass", e.password});
        },
    .closing =
        [](Args& args, const ClosingInput& c) {
          const DeviceTexts& d = c.devices;
          // The lists from --devices to --fan run in parallel: entry n of each belongs to card n
          // of --devices. A "*" fills the place of an unset value so that later entries do not
          // shift.
          args.insert(args.end(), {"--apihost",  "127.0.0.1",
                                   "--apiport",  c.port,
                                   "--log",      "on",
                                   "--logfile",  c.log_file,
                                   "--watchdog", "off",
                                   "--devices",  d.devices,
                                   "--cclk",     d.core_clock_locked,
                                   "--coff",     d.core_clock_offset,
                                   "--mclk",     d.memory_clock_locked,
                                   "--moff",     d.memory_clock_offset,
                                   "--pl",       d.power_limit,
                                   "--fan",      d.fan_speed});
        },
    .api_path = "/",
    .query_failure = "failed to query lolMiner",
    .normalise = Normalise,
};

}  // namespace

// Keyed by coin algorithm id, unlike the list in LolMiner, which holds combination ids. Ids 3 and
// 14 share one algorithm name and differ only in the pool they are given.
const std::map<int64_t, std::string>& lolMinerCoinAlgorithmMap() {
  static const std::map<int64_t, std::string> table = {
      {3, "AUTOLYKOS2"}, {4, "NEXA"},    {5, "FISHHASH"},
      {8, "KARLSENV2"},  {9, "PYRINV2"}, {14, "AUTOLYKOS2"},
  };
  return table;
}

// The repository is left empty, so Repository has an owner and name to return only when the
// settings have an entry for "lolminer".
MinerInfo LolMiner() {
  return MakeMinerInfo(2, "lolminer", "lolMiner.exe", {}, SupportsOf({3, 4, 5, 8, 14}, {202, 201}),
                       kAdapter);
}

}  // namespace miners
