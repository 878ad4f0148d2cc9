// Rigel: NVIDIA cards only; numbers the groups of a combination and
// reports a hash rate per algorithm name for each selected device.
#include <fmt/core.h>

#include "daemon/miners/adapter.h"

namespace miners {
namespace {

using tolvane::Result;

struct RigelAPIResponse {
  struct Device {
    int64_t id;
    bool selected;
    std::string name;
    std::string pci_address;
    // Name and rate pairs, as many as the device reports. The names are data here, not fixed keys,
    // so they are carried along to label the rates.
    std::vector<std::pair<std::string, double>> hashrate;
  };
  std::string algorithm;
  std::vector<Device> devices;
};

// Reads every device, selected or not, so a value of the wrong type in an unused card still
// rejects the answer.
RigelAPIResponse Decode(const json::Value& answer) {
  RigelAPIResponse out;
  out.algorithm = answer["algorithm"].Text();
  for (const json::Value& device : answer["devices"].List()) {
    // The reference is good only until the next emplace_back, which may move the vector's
    // elements. Each device is therefore filled completely before the next is added.
    RigelAPIResponse::Device& d = out.devices.emplace_back();
    d.id = device["id"].Integer();
    d.selected = device["selected"].Boolean();
    d.name = device["name"].Text();
    d.pci_address = device["pci_address"].Text();
    for (const auto& [name, value] : device["hashrate"].Members()) {
      d.hashrate.emplace_back(name, value.Number());
    }
  }
  return out;
}

// Keeps the selected devices and copies their rates without scaling. The address is passed on as
// Rigel writes it, with no parsing.
Result<MinerAPIResponse> Normalise(const json::Value& answer) {
  RigelAPIResponse decoded = Decode(answer);
  MinerAPIResponse out;
  for (size_t i = 0; i < decoded.devices.size(); ++i) {
    const auto& device = decoded.devices[i];
    if (!device.selected) continue;
    MinerAPIDeviceHashrate entry{{"gpu", device.id, device.pci_address, device.name}, {}};
    for (const auto& [name, value] : device.hashrate) {
      // The path uses the position in the full device list, so it still points at the right entry
      // when unselected devices come before it.
      int64_t rate = json::Truncate(value, fmt::format("devices[{}].hashrate.{}", i, name));
      // The index is 0 for every rate, so the rates of one device are told apart by name and
      // position.
      entry.Hashrate.push_back({{0, name}, rate});
    }
    out.Devices.push_back(std::move(entry));
  }
  out.Lacking = LackingList("Rigel", answer, "devices");
  // Asked only when the list itself has entries; otherwise this message would replace the more
  // exact one from LackingList.
  if (out.Lacking.empty() && out.Devices.empty()) {
    out.Lacking = R"(Rigel answer has no device with "selected": true)";
  }
  return out;
}

// With NVIDIA as the only vendor, the card positions passed to --devices skip any other GPU in the
// machine.
const Adapter kAdapter{
    .vendors = {hardware::kVendorNVIDIA},
    .placeholder = "_",
    .group =
        [](Args& args, const GroupInput& e) {
          // Ties the values of one coin together. For k = 2 the flag is --a2 and the coin, url,
          // username and password each start with "[2]"; the algorithm has no prefix because its
          // flag already carries the number.
          std::string b = fmt::format("[{}]", e.k);
          args.insert(args.end(), {fmt::format("--a{}", e.k),
                                   AlgorithmArgument(rigelCoinAlgorithmMap(), e.coin_algorithm_id),
                                   "--coin", b + e.coin, "--url", b + e.url, "--username",
                                   b + e.user, "--password", b + e.password});
        },
    .closing =
        [](Args& args, const ClosingInput& c) {
          // These values have no group prefix, as they apply to the process as a whole. "_" holds
          // the place of an unset value in each list.
          const DeviceTexts& d = c.devices;
          // clang-format off
          args.insert(args.end(), {
              "--api-bind", "127.0.0.1:" + c.port,
              "--log-file", c.log_file,
              "--dag-reset-mclock", "off",
              "--no-watchdog",
              "--devices", d.devices,
              "--lock-cclock", d.core_clock_locked,
              "--cclock", d.core_clock_offset,
              "--lock-mclock", d.memory_clock_locked,
              "--mclock", d.memory_clock_offset,
              "--pl", d.power_limit,
              "--fan-control", d.fan_speed});
          // clang-format on
        },
    .api_path = "/",
    .query_failure = "failed to query rigel miner",
    .normalise = Normalise,
};

}  // namespace

// Several ids may share a name: 2, 10 and 11 are all "kawpow", and the --coin value of the group
// tells them apart.
const std::map<int64_t, std::string>& rigelCoinAlgorithmMap() {
  static const std::map<int64_t, std::string> table = {
      {2, "kawpow"},  {3, "autolykos2"},    {4, "nexapow"},     {5, "fishhash"},
      {6, "octopus"}, {8, "karlsenhashv2"}, {9, "pyrinhashv2"}, {10, "kawpow"},
      {11, "kawpow"}, {12, "xelishashv2"},  {14, "autolykos2"},
  };
  return table;
}

// Names its own repository, which Repository returns unless the settings hold an entry for
// "rigel".
MinerInfo RigelMiner() {
  return MakeMinerInfo(1, "rigel", "rigel.exe", {"rigelminer", "rigel"},
                       SupportsOf({2, 3, 4, 5, 6, 8, 10, 11, 12, 14}, {202}), kAdapter);
}

}  // namespace miners
