// XMRig: the processor only; reports one total hash rate for the machine.
#include "daemon/miners/adapter.h"

namespace miners {
namespace {

using tolvane::Result;

struct XMRigAPISummaryResponse {
  std::vector<std::optional<double>> total;
  std::string brand;
};

XMRigAPISummaryResponse Decode(const json::Value& answer) {
  XMRigAPISummaryResponse out;
  for (const json::Value& value : answer["hashrate"]["total"].List()) {
    out.total.push_back(value.OptionalNumber());
  }
  out.brand = answer["cpu"]["brand"].Text();
  return out;
}

Result<MinerAPIResponse> Normalise(const json::Value& answer) {
  XMRigAPISummaryResponse decoded = Decode(answer);
  if (decoded.total.empty()) return tolvane::Fail("hashrate.total array is empty");
  MinerAPIDeviceHashrate entry{{"cpu", std::nullopt, "", decoded.brand}, {}};
  // Null until XMRig has hashed a while after its start (its dataset
  // built): no figure yet, which is no error of the miner. Only a start
  // that never gives one fails, through its benchmark.
  if (!decoded.total.front()) {
    return MinerAPIResponse{{std::move(entry)}, "XMRig answer has no rate yet: hashrate.total[0] is null"};
  }
  int64_t rate = json::Truncate(*decoded.total.front(), "hashrate.total[0]");
  entry.Hashrate.push_back({{0, ""}, rate});
  return MinerAPIResponse{{std::move(entry)}, ""};
}

const Adapter kAdapter{
    .vendors = {},
    .placeholder = "",
    .group =
        [](Args& args, const GroupInput& e) {
          const auto& table = xmrigCoinAlgorithmMap();
          if (auto it = table.find(e.coin_algorithm_id); it != table.end()) {
            args.insert(args.end(), {it->second.first, it->second.second});
          }
          args.insert(args.end(), {"--url", e.url, "--user", e.user, "--pass", e.password});
        },
    .closing =
        [](Args& args, const ClosingInput& c) {
          args.insert(args.end(), {"--http-host", "127.0.0.1", "--http-port", c.port, "--log-file",
                                   c.log_file, "--cpu-max-threads-hint", "75", "--keepalive"});
        },
    .api_path = "/2/summary",
    .query_failure = "failed to query XMRig",
    .normalise = Normalise,
};

}  // namespace

const std::map<int64_t, std::pair<std::string, std::string>>& xmrigCoinAlgorithmMap() {
  static const std::map<int64_t, std::pair<std::string, std::string>> table = {
      {1, {"--coin", "XMR"}},
      {7, {"--coin", "ZEPH"}},
      {13, {"--algo", "rx/0"}},
  };
  return table;
}

MinerInfo XmrigMiner() {
  return MakeMinerInfo(3, "xmrig", "xmrig.exe", {"xmrig", "xmrig"},
                       SupportsOf({1, 7, 13}, {103, 101}), kAdapter);
}

}  // namespace miners
