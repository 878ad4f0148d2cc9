#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "daemon/settings.h"
#include "daemon/store/client.h"

// The four miner programs as the rest of the daemon sees them: identity,
// release repository, what they mine on which device families, how to
// build their command line and how to read their local API. No other part
// of the daemon knows a miner's flags or the form of its answers.

namespace miners {

// Owner and name of a repository on the code-hosting service.
struct Repo {
  std::string Owner;
  std::string Repo;
};

// A combination a miner mines, and the device families it mines it on.
struct AlgorithmCombinationSupport {
  int64_t AlgorithmCombination = 0;
  std::vector<int64_t> DeviceFamilies;
};

// What a running miner reports, the same for every miner.
struct MinerAPIAlgorithm {
  int64_t Index = 0;
  std::string Name;
};
struct MinerAPIAlgorithmHashrate {
  MinerAPIAlgorithm Algorithm;
  // Hashes per second.
  int64_t Hashrate = 0;
};
struct MinerAPIDevice {
  std::string Type;  // "cpu" or "gpu"
  // The miner's own number for the device.
  std::optional<int64_t> Index;
  // "bb:dd.f" in hexadecimal, or empty.
  std::string PCIAddress;
  std::string Name;
};
struct MinerAPIDeviceHashrate {
  MinerAPIDevice Device;
  // Position i belongs to the coin algorithm at position i of the
  // process's combination.
  std::vector<MinerAPIAlgorithmHashrate> Hashrate;
};
struct MinerAPIResponse {
  std::vector<MinerAPIDeviceHashrate> Devices;
  // What the answer lacked for a rate, in the miner's own terms (`lolMiner
  // answer has no "Workers" list`); empty when it lacked nothing. An answer
  // can name no device, or name one without a figure (XMRig's null total
  // while it starts), without being malformed: the reader of the rates says
  // this once per process rather than failing every pass.
  std::string Lacking;
};

// The JSON form of log lines: "device" {"type", "index" (null when
// absent), "pci_address", "name"} and "hashrates" [{"algorithm" {"index",
// "name"}, "hashrate"}].
void to_json(nlohmann::ordered_json& out, const MinerAPIDeviceHashrate& entry);

// A miner that does not answer within this time counts as not answering.
inline constexpr std::chrono::milliseconds kApiTimeout{5000};
// A miner's answer longer than this is refused unread, as the service's
// are: a hash-rate answer is a few KiB, and the whole answer is held in
// memory to be decoded.
inline constexpr int64_t kApiMaxBytes = 16 << 20;

// What the adapters use of the daemon.
struct Context {
  const store::Client& client;
  // Limits each read of a miner's local API, from connecting to the last
  // byte.
  std::chrono::milliseconds api_timeout = kApiTimeout;
  // Limits the body of each answer of a miner's local API.
  int64_t api_max_bytes = kApiMaxBytes;
};

// The arguments after the program path, one element each.
using GenerateArgsFunc =
    std::function<tolvane::Result<std::vector<std::string>>(const Context&, const store::Process&)>;
using QueryApiFunc =
    std::function<tolvane::Result<MinerAPIResponse>(const Context&, const store::Process&)>;

struct MinerInfo {
  int64_t ID = 0;
  // Key of minersMap, name of the miner row, folder under "miners/".
  std::string Name;
  // The program's file name inside an installed version folder.
  std::string ExeName;
  // Empty where the repository is a setting (see Repository).
  miners::Repo Repo;
  std::vector<AlgorithmCombinationSupport> Supports;
  // For a process loaded as LoadProcessForArgs loads it.
  GenerateArgsFunc GenerateArgs;
  // Reads the process's miner; only the process's id is used.
  QueryApiFunc QueryApi;
};

// rigel, lolminer, xmrig, srbminer: ascending id.
const std::vector<MinerInfo>& miners();
const std::map<std::string, MinerInfo, std::less<>>& minersMap();
// The descriptor of that name; an empty one, without operations, for any
// other name.
const MinerInfo& LookupMiner(std::string_view name);

// The miner's release repository: the setting of its name when there is
// one, else the descriptor's.
miners::Repo Repository(const MinerInfo& miner, const tolvane::Settings& settings);

// The algorithm argument of a coin algorithm id, per miner; no entry, no
// argument.
const std::map<int64_t, std::string>& lolMinerCoinAlgorithmMap();
const std::map<int64_t, std::string>& rigelCoinAlgorithmMap();
const std::map<int64_t, std::string>& srbMinerCoinAlgorithmMap();
const std::map<int64_t, std::pair<std::string, std::string>>& xmrigCoinAlgorithmMap();

// The process with what GenerateArgs reads: its miner version with the
// version's miner, and its combination with the elements in ascending
// order, each with its coin algorithm and that one's coin and algorithm.
tolvane::Result<std::shared_ptr<store::Process>> LoadProcessForArgs(const store::Client& client,
                                                                    int64_t process_id);

}  // namespace miners
