// SRBMiner: NVIDIA and AMD cards; reports each algorithm's rates in an
// object keyed "gpu" + the device's id.
#include "daemon/hardware/pci_address.h"
#include "daemon/miners/adapter.h"

namespace miners {
namespace {

using tolvane::Result;

struct SRBMinerAPIResponse {
  struct Device {
    int64_t id;
    int64_t bus_id;
    std::string model;
  };
  struct Algorithm {
    std::string name;
    // Keyed by the answer's member names, such as "gpu0". Normalise looks each device up by such a
    // key, so the order of the members does not matter.
    std::map<std::string, double> gpu;
  };
  std::vector<Device> gpu_devices;
  std::vector<Algorithm> algorithms;
};

// Reads devices and algorithms as two separate lists; nothing is matched up until Normalise, so
// their order in the answer is free.
SRBMinerAPIResponse Decode(const json::Value& answer) {
  SRBMinerAPIResponse out;
  for (const json::Value& device : answer["gpu_devices"].List()) {
    out.gpu_devices.push_back(
        {device["id"].Integer(), device["bus_id"].Integer(), device["model"].Text()});
  }
  for (const json::Value& algorithm : answer["algorithms"].List()) {
    SRBMinerAPIResponse::Algorithm& a = out.algorithms.emplace_back();
    a.name = algorithm["name"].Text();
    // Every member of the object has to be a number, including one that matches no device and is
    // never looked up afterwards.
    for (const auto& [name, value] : algorithm["hashrate"]["gpu"].Members()) {
      a.gpu[name] = value.Number();
    }
  }
  return out;
}

// Builds one entry per device and gives it a rate for every algorithm, joining the two lists by
// the device's id.
Result<MinerAPIResponse> Normalise(const json::Value& answer) {
  SRBMinerAPIResponse decoded = Decode(answer);
  MinerAPIResponse out;
  for (const auto& device : decoded.gpu_devices) {
    // The answer gives only a bus number, so device and function are filled in as 0: bus 3 becomes
    // "03:00.0".
    MinerAPIDeviceHashrate entry{
        {"gpu", device.id, hardware::FormatPCIAddressBDF(device.bus_id, 0, 0), device.model}, {}};
    // Built from the device's id and not its position in the list, so a device with id 2 reads
    // "gpu2" even when it is listed first.
    std::string member = "gpu" + std::to_string(device.id);
    for (const auto& algorithm : decoded.algorithms) {
      auto it = algorithm.gpu.find(member);
      // A device missing from an algorithm counts as 0 instead of failing the answer. The rate is
      // still added, which keeps position i of every device on the same algorithm.
      double rate = it == algorithm.gpu.end() ? 0 : it->second;
      int64_t truncated = json::Truncate(rate, member);
      entry.Hashrate.push_back({{0, algorithm.name}, truncated});
    }
    out.Devices.push_back(std::move(entry));
  }
  // When gpu_devices is there but algorithms is not, the devices are returned without rates and
  // Lacking says why.
  out.Lacking = LackingList("SRBMiner", answer, "gpu_devices");
  if (out.Lacking.empty()) out.Lacking = LackingList("SRBMiner", answer, "algorithms");
  return out;
}

// An unset tuning value is written as "0", where the other GPU adapters write a symbol.
const Adapter kAdapter{
    .vendors = {hardware::kVendorNVIDIA, hardware::kVendorAMD},
    .placeholder = "0",
    .group =
        [](Args& args, const GroupInput& e) {
          // The user text already joins wallet and worker with a slash, so the worker needs no
          // flag of its own.
          args.insert(
              args.end(),
              {"--algorithm", AlgorithmArgument(srbMinerCoinAlgorithmMap(), e.coin_algorithm_id),
               "--pool", e.url, "--wallet", e.user, "--password", e.password});
        },
    .closing =
        [](Args& args, const ClosingInput& c) {
          // --gpu-id and the six tuning flags take lists of equal length, matched by position. The
          // CPU and Intel GPUs are switched off, leaving the cards named in --gpu-id.
          const DeviceTexts& d = c.devices;
          // clang-format off
          args.insert(args.end(), {
              "--api-enable",
              "--api-port", c.port,
              "--log-file", c.log_file,
              "--disable-cpu",
              "--disable-gpu-intel",
              "--no-watchdog",
              "--gpu-id", d.devices,
              "--gpu-cclock0", d.core_clock_locked,
              "--gpu-coffset0", d.core_clock_offset,
              "--gpu-mclock0", d.memory_clock_locked,
              "--gpu-moffset0", d.memory_clock_offset,
              "--gpu-plimit0", d.power_limit,
              "--gpu-fan0", d.fan_speed});
          // clang-format on
        },
    .api_path = "/",
    .query_failure = "failed to query SRBMiner",
    .normalise = Normalise,
};

}  // namespace

// Ids 3 and 14 have different names here, although the lolMiner and Rigel tables give both the
// same one. A name therefore cannot be copied from one table to another.
const std::map<int64_t, std::string>& srbMinerCoinAlgorithmMap() {
  static const std::map<int64_t, std::string> table = {
      {2, "kawpow"},  {3, "autolykos2"}, {5, "fishhash"},          {8, "karlsenhashv2"},
      {10, "kawpow"}, {11, "kawpow"},    {14, "blocx_autolykos2"},
  };
  return table;
}

// The last argument is kept by reference while the others are moved in, so only kAdapter has to
// outlive the descriptor.
MinerInfo SrbMiner() {
  return MakeMinerInfo(4, "srbminer", "SRBMiner-MULTI.exe", {},
                       SupportsOf({2, 3, 5, 8, 10, 11, 14}, {202, 201}), kAdapter);
}

}  // namespace miners
