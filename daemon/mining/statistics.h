#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "daemon/mining/tuning.h"
#include "daemon/store/client.h"

// Benchmark statistics of one candidate (a device, a combination, a miner
// version and the clock settings), measured from the stored processes and
// hash-rate samples since the last benchmark reset, and the verdict drawn
// from them.
//
// The two statements below define them. Run over the whole history they
// cost more with every day of it, so the daemon reads the same numbers from
// the history summaries (daemon/store/summary.h), which the schema keeps
// current by benchmark reset; it runs the statements only when the
// summaries cannot answer: while they are stale, or for a starting reading
// that is no benchmark reset's.

namespace mining {

// A process must have been seen running this long before its samples
// decide the benchmark.
inline constexpr int64_t kBenchmarkDurationMs = 90000;

struct CoinAlgorithmStats {
  int64_t CoinAlgorithmID = 0;
  // Average of the samples taken more than a minute after their process
  // started.
  double Hashrate = 0;
  // Every sample, the first minute included.
  int64_t ReadingCount = 0;
  // Hashrate times the coin algorithm's reward per hash unit.
  double Profitability = 0;

  bool operator==(const CoinAlgorithmStats&) const = default;
};

struct AlgorithmCombinationStats {
  // In the order the statement returns them; empty as soon as one coin
  // algorithm has no sample past its process's first minute.
  std::vector<mining::CoinAlgorithmStats> CoinAlgorithmStats;
  int64_t ReadingCount = 0;
  int64_t ProcessCount = 0;
  // Milliseconds.
  int64_t MaxProcessDuration = 0;
  // Processes that ended by themselves with a start error or an exit code.
  int64_t ErrorCount = 0;
  // Absent while undecided.
  std::optional<bool> BenchmarkSuccess;
  double Profitability = 0;
};

// What the statistics are asked for. Only the four clock values of
// `tuning` filter; the power limit and the fan speed take no part.
struct StatsFilter {
  int64_t DeviceID = 0;
  int64_t AlgorithmCombinationID = 0;
  int64_t MinerVersionID = 0;
  Tuning tuning;
  // Only what came after this reading counts (the last benchmark reset).
  std::optional<int64_t> AfterReadingID;
};

// One statement with its parameters in the order of its "?" marks.
struct StatsStatement {
  std::string Text;
  std::vector<store::sql::Value> Args;
};

// One row per coin algorithm: (coin algorithm id, average hash rate past
// the first minute, number of samples).
StatsStatement CoinAlgorithmStatsStatement(const StatsFilter& filter);
// One row: (number of processes, longest running time, number of errors).
StatsStatement ProcessStatsStatement(const StatsFilter& filter);

// The verdict: decided by a process seen running longer than
// kBenchmarkDurationMs (passed when some coin algorithm has a positive hash
// rate), or earlier as failed by a process that ended with an error.
std::optional<bool> BenchmarkVerdict(const AlgorithmCombinationStats& stats);

tolvane::Result<AlgorithmCombinationStats> DeviceAlgorithmCombinationMinerVersionStats(
    const store::Client& client, const StatsFilter& filter);

// The same computed by the two statements over the history.
tolvane::Result<AlgorithmCombinationStats> DeviceAlgorithmCombinationMinerVersionStatsFromHistory(
    const store::Client& client, const StatsFilter& filter);

// Whether the history summaries answer for statistics since the reading
// `after` (none: since the beginning): they are current, and every reading
// they group by is a benchmark reset's. Otherwise the statements do.
tolvane::Result<bool> Summarized(store::sql::Database& db, std::optional<int64_t> after);

// Rewards per coin algorithm looked up so far, and their failures; shared by
// the devices of one pass or one device list.
struct RewardCache {
  std::map<int64_t, tolvane::Result<double>> known;
  // Whether every stored reward has been read in at once: a pass that
  // prices measured candidates asks for most of them.
  bool all_read = false;
};

// GetCoinAlgorithmHashReward, looked up once per cache. The first lookup
// reads every stored reward; one that is not stored is then asked for
// alone, so that it fails as GetCoinAlgorithmHashReward fails.
tolvane::Result<double> CachedReward(const store::Client& client, RewardCache& rewards,
                                     int64_t coin_algorithm_id);

class StatisticsSince;
struct MeasuredDevices;

// The statistics of every candidate of one device since one reading, as
// StatisticsSince read them, with one reward lookup per coin algorithm.
class DeviceStatistics {
 public:
  // As DeviceAlgorithmCombinationMinerVersionStats for this device.
  tolvane::Result<AlgorithmCombinationStats> Of(int64_t combination_id, int64_t miner_version_id,
                                                const Tuning& tuning) const;

  // What the statements would return for one candidate, before the rewards.
  struct CoinAlgorithmRow {
    int64_t CoinAlgorithmID = 0;
    std::optional<double> Hashrate;
    int64_t ReadingCount = 0;
  };
  struct Measured {
    std::vector<CoinAlgorithmRow> CoinAlgorithms;
    int64_t ProcessCount = 0;
    int64_t MaxProcessDuration = 0;
    int64_t ErrorCount = 0;
  };

  // The clock settings that keep candidates apart, in statement order.
  using Key = std::tuple<int64_t, int64_t, std::optional<int64_t>, std::optional<int64_t>,
                         std::optional<int64_t>, std::optional<int64_t>>;
  using Candidates = std::map<Key, Measured>;

 private:
  friend class StatisticsSince;
  static Key KeyOf(int64_t combination_id, int64_t miner_version_id, const Tuning& tuning);

  const store::Client* client_ = nullptr;
  StatsFilter filter_;
  // Without the summaries every candidate is measured by the statements.
  bool summarized_ = false;
  // Shared with the StatisticsSince it came from.
  std::shared_ptr<const Candidates> measured_;
  // Rewards looked up so far, and their failures.
  std::shared_ptr<RewardCache> rewards_;
};

// The statistics of every candidate of every device since one reading, read
// together for all the devices of one pass or one device list, from the
// summaries kept in memory (StatisticsMirror) where they answer.
class StatisticsSince {
 public:
  static tolvane::Result<StatisticsSince> Load(const store::Client& client,
                                               std::optional<int64_t> after_reading_id,
                                               std::shared_ptr<RewardCache> rewards = nullptr,
                                               // Summarized(), when already known.
                                               std::optional<bool> summarized = std::nullopt);

  // One device's; a device with nothing summarized has nothing measured.
  DeviceStatistics Of(int64_t device_id) const;

 private:
  const store::Client* client_ = nullptr;
  std::optional<int64_t> after_reading_id_;
  bool summarized_ = false;
  // None without the summaries.
  std::shared_ptr<const MeasuredDevices> measured_;
  std::shared_ptr<RewardCache> rewards_;
};

}  // namespace mining
