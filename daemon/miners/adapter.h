#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/hardware/detection.h"
#include "daemon/miners/json_value.h"
#include "daemon/miners/miner.h"

// The frame that the four adapters share, and the small parts in which
// they differ. Each adapter file fills one Adapter; MakeMinerInfo binds it
// to the frame.

namespace miners {

using Args = std::vector<std::string>;

// One element of the process's combination, as a miner's group sees it.
struct GroupInput {
  // Position in the combination, from 1.
  int64_t k = 0;
  int64_t coin_algorithm_id = 0;
  std::string coin;
  // Pool address "stratum+tcp://host:port", user "wallet/worker",
  // password.
  std::string url;
  std::string user;
  std::string password;
};

// The device list and the six tuning lists, each joined with ",".
struct DeviceTexts {
  std::string devices;
  std::string core_clock_locked;
  std::string core_clock_offset;
  std::string memory_clock_locked;
  std::string memory_clock_offset;
  std::string power_limit;
  std::string fan_speed;
};

struct ClosingInput {
  std::string port;
  std::string log_file;
  DeviceTexts devices;
};

struct Adapter {
  // GPU vendors of the miner's device list; empty for the processor miner,
  // which gets no device list.
  std::vector<int64_t> vendors;
  // Stands for an unset tuning value.
  std::string_view placeholder;
  void (*group)(Args& args, const GroupInput& element);
  void (*closing)(Args& args, const ClosingInput& closing);

  // Path of the local API's hash-rate answer.
  std::string_view api_path;
  // Context of a status other than 200: "<this>: <status line>".
  std::string_view query_failure;
  // Decodes the miner's answer (throwing json::Malformed) and normalises
  // it.
  tolvane::Result<MinerAPIResponse> (*normalise)(const json::Value& answer);
};

MinerInfo MakeMinerInfo(int64_t id, std::string name, std::string exe_name, Repo repo,
                        std::vector<AlgorithmCombinationSupport> supports, const Adapter& adapter);

// The same device families for each combination, in order.
std::vector<AlgorithmCombinationSupport> SupportsOf(std::initializer_list<int64_t> combinations,
                                                    const std::vector<int64_t>& families);

// The four descriptors, one per adapter file.
MinerInfo RigelMiner();
MinerInfo LolMiner();
MinerInfo XmrigMiner();
MinerInfo SrbMiner();

// What an answer lacks when its member `key` holds no element: `<miner>
// answer has no "<key>" list (its members: "A", "B")` when it is absent or
// null, `<miner> answer's "<key>" list is empty` when empty; "" when it
// holds one.
std::string LackingList(std::string_view miner, const json::Value& answer, std::string_view key);

// The table's text for the coin algorithm; empty without an entry.
std::string AlgorithmArgument(const std::map<int64_t, std::string>& table,
                              int64_t coin_algorithm_id);

}  // namespace miners
