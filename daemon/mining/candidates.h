#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "daemon/miners/backoff.h"
#include "daemon/mining/statistics.h"
#include "daemon/store/client.h"

// The candidates of a device: for each algorithm combination, the newest
// version of every miner that implements the combination and supports the
// device's family, with the user's settings and the benchmark statistics.

namespace mining {

struct AlgorithmCombinationMiners {
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
  // At most one version per miner, in miner id order.
  std::vector<std::shared_ptr<store::MinerVersion>> Miners;
};

struct MinerWithStats {
  // With its miner attached.
  std::shared_ptr<store::MinerVersion> MinerVersion;
  AlgorithmCombinationStats Stats;
  // The device's setting for this combination and the version's miner; an
  // unsaved default when none is stored.
  std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration> Configuration;
  // Why the candidate cannot start now, for a cause outside it (no pool for
  // its coin, its version's install waiting after a failed try); none when
  // it can. Such a cause is no verdict: it holds only while it lasts.
  std::optional<std::string> Unavailable;
  // Unavailable for want of a pool.
  bool NoPool = false;
};

// "<miner> <version>", as the log names a candidate.
std::string CandidateName(const store::MinerVersion& version);

struct AlgorithmCombinationMinersWithStats {
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
  std::vector<MinerWithStats> Miners;
  // The device's setting for this combination; an unsaved default when none
  // is stored.
  std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration> Configuration;
};

// The device with its type and vendor; a missing device is an error here,
// since everything that follows reads it.
tolvane::Result<std::shared_ptr<store::Device>> RequireDevice(const store::Client& client,
                                                              int64_t device_id);

// The candidate versions of a device for one combination; none for an
// integrated device. A device family missing from the catalogue is the
// data layer's not-found error.
tolvane::Result<std::vector<std::shared_ptr<store::MinerVersion>>> DeviceAlgorithmCombinationMiners(
    const store::Client& client, int64_t device_id, int64_t combination_id);

// Every built-in combination, in its fixed order, that has a candidate.
tolvane::Result<std::vector<AlgorithmCombinationMiners>> DeviceAlgorithmCombinationsMiners(
    const store::Client& client, int64_t device_id);

// The (combination, miner version) pairs that a device family supports.
using SupportedPairs = std::set<std::pair<int64_t, int64_t>>;

// What the candidates of every device are chosen from and what does not
// depend on the device: the newest miner versions, their implementations,
// the built-in combinations, the last benchmark reset, and the rewards,
// families' support and statistics read so far. Read once for all the
// devices of one pass or one device list, under the daemon's lock, so
// nothing changes in between.
struct CandidateCatalogue {
  // What keeps candidates from starting that the store does not hold: the
  // versions whose install waits after a failed try (null: none waits), as
  // of `now`.
  struct Waits {
    const miners::InstallBackoff* installs = nullptr;
    int64_t now = 0;
  };

  std::vector<std::shared_ptr<store::MinerVersion>> versions;
  std::vector<std::shared_ptr<store::AlgorithmCombinationImplementation>> implementations;
  // In the built-in order, with their coin algorithms.
  std::vector<std::shared_ptr<store::AlgorithmCombination>> combinations;
  std::optional<int64_t> after_reading_id;
  // The coin algorithms the newest reading's computer has a pool for.
  std::set<int64_t> pooled;
  Waits waits;
  // Summarized(after_reading_id).
  bool summarized = false;
  std::shared_ptr<RewardCache> rewards = std::make_shared<RewardCache>();
  // Every device's statistics since after_reading_id, read when the first
  // device asks.
  std::shared_ptr<std::optional<StatisticsSince>> statistics =
      std::make_shared<std::optional<StatisticsSince>>();
  // What each device family supports, by device type and vendor, as the
  // devices ask for it: alike cards share one read.
  std::shared_ptr<std::map<std::pair<int64_t, int64_t>, SupportedPairs>> supported =
      std::make_shared<std::map<std::pair<int64_t, int64_t>, SupportedPairs>>();
};

tolvane::Result<CandidateCatalogue> LoadCandidateCatalogue(const store::Client& client,
                                                          CandidateCatalogue::Waits waits = {});

// The same with the configurations and, for every candidate, its statistics
// under the combination's clock settings since the last benchmark reset.
tolvane::Result<std::vector<AlgorithmCombinationMinersWithStats>>
DeviceAlgorithmCombinationsMinersWithStats(const store::Client& client, int64_t device_id);
tolvane::Result<std::vector<AlgorithmCombinationMinersWithStats>>
DeviceAlgorithmCombinationsMinersWithStats(const store::Client& client, int64_t device_id,
                                           const CandidateCatalogue& catalogue);
// The same for a device already read.
tolvane::Result<std::vector<AlgorithmCombinationMinersWithStats>>
DeviceAlgorithmCombinationsMinersWithStats(const store::Client& client, const store::Device& device,
                                           const CandidateCatalogue& catalogue);

}  // namespace mining
