#include "daemon/mining/statistics.h"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>

#include "daemon/mining/profitability.h"
#include "daemon/store/summary.h"

namespace mining {
namespace {

using tolvane::Result;
using tolvane::Status;

// The two statements, kept here together and written as the SQL they are.
// Each is its head, then one line per clock setting, then the optional
// reading line, then its tail.

constexpr std::string_view kCoinAlgorithmStatsHead = R"sql(
SELECT
  coin_algorithm_reading.coin_algorithm_id,
  AVG(CASE WHEN reading.timestamp > process.started_at + 60000 THEN coin_algorithm_reading.hashrate END),
  COUNT(coin_algorithm_reading.id)
FROM
  coin_algorithm_reading
  JOIN process_device_reading ON coin_algorithm_reading.process_device_reading_id = process_device_reading.id
  JOIN process_device ON process_device_reading.process_device_id = process_device.id
  JOIN process ON process_device.process_id = process.id
  JOIN reading ON process_device_reading.reading_id = reading.id
WHERE
  process_device.device_id = ?
  AND process.algorithm_combination_id = ?
  AND process.miner_version_id = ?
)sql";
constexpr std::string_view kCoinAlgorithmStatsAfter = "  AND reading.id > ?\n";
constexpr std::string_view kCoinAlgorithmStatsTail = R"sql(GROUP BY
  coin_algorithm_reading.coin_algorithm_id
)sql";

constexpr std::string_view kProcessStatsHead = R"sql(
SELECT
  COUNT(*),
  MAX(process.running_at - process.started_at),
  COUNT(CASE WHEN process.dead_at IS NOT NULL AND process.stopped_at IS NULL AND (process.start_error_code IS NOT NULL OR process.exit_code IS NOT NULL) THEN 1 END)
FROM
  process
  JOIN process_device ON process_device.process_id = process.id
WHERE
  process_device.device_id = ?
  AND process.algorithm_combination_id = ?
  AND process.miner_version_id = ?
)sql";
constexpr std::string_view kProcessStatsAfter = "  AND process.reading_id > ?\n";
constexpr std::string_view kProcessStatsTail = "";

// Samples and processes count only under the same clock values: a given
// value must match, an absent one matches only an absent one.
struct ClockLine {
  std::string_view column;
  std::optional<int64_t> Tuning::*value;
};
constexpr ClockLine kClockLines[] = {
    {"process_device.core_clock_locked", &Tuning::CoreClockLocked},
    {"process_device.core_clock_vf_offset", &Tuning::CoreClockVfOffset},
    {"process_device.memory_clock_locked", &Tuning::MemoryClockLocked},
    {"process_device.memory_clock_vf_offset", &Tuning::MemoryClockVfOffset},
};

StatsStatement Build(const StatsFilter& filter, std::string_view head, std::string_view after,
                     std::string_view tail) {
  StatsStatement s;
  s.Text = head;
  for (int64_t id : {filter.DeviceID, filter.AlgorithmCombinationID, filter.MinerVersionID}) {
    s.Args.emplace_back(std::in_place_type<int64_t>, id);
  }
  for (const auto& line : kClockLines) {
    const auto& value = filter.tuning.*line.value;
    if (value) {
      s.Text += fmt::format("  AND {} = ?\n", line.column);
      s.Args.emplace_back(std::in_place_type<int64_t>, *value);
    } else {
      s.Text += fmt::format("  AND {} IS NULL\n", line.column);
    }
  }
  if (filter.AfterReadingID) {
    s.Text += after;
    s.Args.emplace_back(std::in_place_type<int64_t>, *filter.AfterReadingID);
  }
  s.Text += tail;
  return s;
}

}  // namespace

StatsStatement CoinAlgorithmStatsStatement(const StatsFilter& filter) {
  return Build(filter, kCoinAlgorithmStatsHead, kCoinAlgorithmStatsAfter, kCoinAlgorithmStatsTail);
}

StatsStatement ProcessStatsStatement(const StatsFilter& filter) {
  return Build(filter, kProcessStatsHead, kProcessStatsAfter, kProcessStatsTail);
}

std::optional<bool> BenchmarkVerdict(const AlgorithmCombinationStats& stats) {
  if (stats.MaxProcessDuration > kBenchmarkDurationMs) {
    return std::ranges::any_of(stats.CoinAlgorithmStats,
                               [](const CoinAlgorithmStats& c) { return c.Hashrate > 0; });
  }
  if (stats.ErrorCount > 0) return false;
  return std::nullopt;
}

namespace {

using Measured = DeviceStatistics::Measured;
using store::sql::Row;
using store::sql::Value;

// The statistics from what the statements return: the coin algorithms with
// their average past the first minute (none at all as soon as one has no
// such average), the process counts, the rewards and the verdict.
template <class Reward>
Result<AlgorithmCombinationStats> Finish(const Measured& measured, const Reward& reward_of) {
  AlgorithmCombinationStats stats;
  const bool incomplete = std::ranges::any_of(
      measured.CoinAlgorithms, [](const auto& row) { return !row.Hashrate.has_value(); });
  if (!incomplete) {
    for (const auto& row : measured.CoinAlgorithms) {
      stats.CoinAlgorithmStats.push_back({.CoinAlgorithmID = row.CoinAlgorithmID,
                                          .Hashrate = *row.Hashrate,
                                          .ReadingCount = row.ReadingCount,
                                          .Profitability = 0});
    }
  }
  stats.ProcessCount = measured.ProcessCount;
  stats.MaxProcessDuration = measured.MaxProcessDuration;
  stats.ErrorCount = measured.ErrorCount;
  for (auto& entry : stats.CoinAlgorithmStats) {
    Result<double> reward = reward_of(entry.CoinAlgorithmID);
    if (!reward) return std::unexpected(reward.error());
    entry.Profitability = *reward * entry.Hashrate;
    stats.ReadingCount = std::max(stats.ReadingCount, entry.ReadingCount);
    stats.Profitability += entry.Profitability;
  }
  stats.BenchmarkSuccess = BenchmarkVerdict(stats);
  return stats;
}

// The two statements over the history.
Result<Measured> MeasureFromHistory(store::sql::Database& db, const StatsFilter& filter) {
  Measured measured;
  bool incomplete = false;
  const StatsStatement a = CoinAlgorithmStatsStatement(filter);
  Status read = db.Query(a.Text, a.Args, [&](const Row& row) -> Status {
    if (incomplete) return {};
    // A NULL anywhere (an average of samples that all lie in the first
    // minute of their processes) empties the whole list.
    if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2)) {
      incomplete = true;
      measured.CoinAlgorithms = {{.Hashrate = std::nullopt}};
      return {};
    }
    measured.CoinAlgorithms.push_back({row.Int64(0), row.Double(1), row.Int64(2)});
    return {};
  });
  if (!read) return std::unexpected(read.error());

  const StatsStatement b = ProcessStatsStatement(filter);
  auto cell = [](const Row& row, int i) -> int64_t { return row.IsNull(i) ? 0 : row.Int64(i); };
  read = db.Query(b.Text, b.Args, [&](const Row& row) -> Status {
    measured.ProcessCount = cell(row, 0);
    measured.MaxProcessDuration = cell(row, 1);
    measured.ErrorCount = cell(row, 2);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return measured;
}

// What the summaries hold of one candidate, added up over the reset groups
// after the starting reading.
struct Sums {
  struct Samples {
    int64_t coin_algorithm = 0;
    int64_t count = 0;
    int64_t settled = 0;
    // Exact while the hash rates are whole numbers; a REAL cell (a
    // fractional hash rate, or a sum past 64 bits) goes to `real`.
    __int128 whole = 0;
    double real = 0;
  };
  // One or two per candidate: a list beats a tree.
  std::vector<Samples> coin_algorithms;
  int64_t processes = 0;
  std::optional<int64_t> max_duration;
  int64_t errors = 0;

  void AddSamples(const Row& row, int first) {
    const int64_t coin_algorithm = row.Int64(first);
    auto known = std::ranges::find(coin_algorithms, coin_algorithm, &Samples::coin_algorithm);
    Samples& s = known != coin_algorithms.end()
                     ? *known
                     : coin_algorithms.emplace_back(Samples{.coin_algorithm = coin_algorithm});
    s.count += row.Int64(first + 1);
    s.settled += row.Int64(first + 2);
    if (row.Type(first + 3) == SQLITE_INTEGER) {
      s.whole += row.Int64(first + 3);
    } else {
      s.real += row.Double(first + 3);
    }
  }
  void AddProcesses(const Row& row, int first) {
    processes += row.Int64(first);
    if (!row.IsNull(first + 1)) {
      max_duration = std::max(max_duration.value_or(row.Int64(first + 1)), row.Int64(first + 1));
    }
    errors += row.Int64(first + 2);
  }

  // In coin algorithm order, as the statement groups them.
  Measured ToMeasured() {
    std::ranges::sort(coin_algorithms, {}, &Samples::coin_algorithm);
    Measured m;
    for (const Samples& s : coin_algorithms) {
      if (s.count == 0) continue;
      std::optional<double> average;
      if (s.settled > 0) average = (static_cast<double>(s.whole) + s.real) / s.settled;
      m.CoinAlgorithms.push_back({s.coin_algorithm, average, s.count});
    }
    m.ProcessCount = processes;
    m.MaxProcessDuration = max_duration.value_or(0);
    m.ErrorCount = errors;
    return m;
  }
};

}  // namespace

Result<double> CachedReward(const store::Client& client, RewardCache& rewards,
                            int64_t coin_algorithm_id) {
  auto known = rewards.known.find(coin_algorithm_id);
  if (known != rewards.known.end()) return known->second;
  if (!rewards.all_read) {
    rewards.all_read = true;
    // The lowest id first, as a lookup of one coin algorithm finds it.
    Status read = client.config.db->Query(
        "SELECT `coin_algorithm_id`, `profitability` FROM `coin_algorithm_profitability` "
        "ORDER BY `id`",
        {}, [&](const Row& row) -> Status {
          rewards.known.try_emplace(row.Int64(0), row.Double(1));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    known = rewards.known.find(coin_algorithm_id);
    if (known != rewards.known.end()) return known->second;
  }
  return rewards.known
      .emplace(coin_algorithm_id, GetCoinAlgorithmHashReward(client, coin_algorithm_id))
      .first->second;
}

Result<bool> Summarized(store::sql::Database& db, std::optional<int64_t> after) {
  bool answer = false;
  const Value args[] = {after.value_or(0)};
  Status read = db.Query(
      "SELECT `stale`, EXISTS (SELECT 1 FROM `benchmark_reset` WHERE `reading_id` = ?) "
      "FROM `summary_state` WHERE `id` = 1",
      args, [&](const Row& row) -> Status {
        answer = store::summary::FreshMark(row, 0) && (!after || row.Int64(1) != 0);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return answer;
}

namespace {

constexpr std::string_view kCandidateSamples =
    "SELECT `summary_candidate_sample`.`coin_algorithm_id`, "
    "`summary_candidate_sample`.`sample_count`, `summary_candidate_sample`.`settled_count`, "
    "`summary_candidate_sample`.`settled_hashrate_sum` FROM `summary_candidate` JOIN "
    "`summary_candidate_sample` ON `summary_candidate_sample`.`candidate_id` = "
    "`summary_candidate`.`id` WHERE `summary_candidate`.`device_id` = ? AND "
    "`summary_candidate`.`algorithm_combination_id` = ? AND "
    "`summary_candidate`.`miner_version_id` = ? AND `summary_candidate`.`core_clock_locked` IS ? "
    "AND `summary_candidate`.`core_clock_vf_offset` IS ? AND "
    "`summary_candidate`.`memory_clock_locked` IS ? AND "
    "`summary_candidate`.`memory_clock_vf_offset` IS ? AND "
    "`summary_candidate_sample`.`since_reading_id` >= ?";
constexpr std::string_view kCandidateProcesses =
    "SELECT `summary_candidate_process`.`process_count`, "
    "`summary_candidate_process`.`max_duration`, `summary_candidate_process`.`error_count` FROM "
    "`summary_candidate` JOIN `summary_candidate_process` ON "
    "`summary_candidate_process`.`candidate_id` = `summary_candidate`.`id` WHERE "
    "`summary_candidate`.`device_id` = ? AND `summary_candidate`.`algorithm_combination_id` = ? "
    "AND `summary_candidate`.`miner_version_id` = ? AND `summary_candidate`.`core_clock_locked` "
    "IS ? AND `summary_candidate`.`core_clock_vf_offset` IS ? AND "
    "`summary_candidate`.`memory_clock_locked` IS ? AND "
    "`summary_candidate`.`memory_clock_vf_offset` IS ? AND "
    "`summary_candidate_process`.`since_reading_id` >= ?";

// Every candidate at once: the candidate, its device, combination, version
// and clock settings first. CROSS JOIN keeps the candidates outside, so the
// reads seek each candidate's rows since the reading instead of scanning
// every reset's.
constexpr std::string_view kCandidateColumns =
    "SELECT `summary_candidate`.`id`, `summary_candidate`.`device_id`, "
    "`summary_candidate`.`algorithm_combination_id`, `summary_candidate`.`miner_version_id`, "
    "`summary_candidate`.`core_clock_locked`, `summary_candidate`.`core_clock_vf_offset`, "
    "`summary_candidate`.`memory_clock_locked`, `summary_candidate`.`memory_clock_vf_offset`, ";
constexpr int kSummaryColumn = 8;
constexpr std::string_view kSamplesFrom =
    "`summary_candidate_sample`.`coin_algorithm_id`, `summary_candidate_sample`.`sample_count`, "
    "`summary_candidate_sample`.`settled_count`, `summary_candidate_sample`.`settled_hashrate_sum` "
    "FROM `summary_candidate` CROSS JOIN `summary_candidate_sample` ON "
    "`summary_candidate_sample`.`candidate_id` = `summary_candidate`.`id` WHERE "
    "`summary_candidate_sample`.`since_reading_id` >= ?";
constexpr std::string_view kProcessesFrom =
    "`summary_candidate_process`.`process_count`, `summary_candidate_process`.`max_duration`, "
    "`summary_candidate_process`.`error_count` FROM `summary_candidate` CROSS JOIN "
    "`summary_candidate_process` ON `summary_candidate_process`.`candidate_id` = "
    "`summary_candidate`.`id` WHERE `summary_candidate_process`.`since_reading_id` >= ?";

std::string WithCandidate(std::string_view summary) {
  return std::string(kCandidateColumns).append(summary);
}

Value Nullable(const std::optional<int64_t>& value) {
  if (value) return *value;
  return std::monostate{};
}

Result<std::optional<Measured>> MeasureFromSummaries(store::sql::Database& db,
                                                     const StatsFilter& filter) {
  auto summarized = Summarized(db, filter.AfterReadingID);
  if (!summarized) return std::unexpected(summarized.error());
  if (!*summarized) return std::nullopt;
  const Tuning& t = filter.tuning;
  const Value args[] = {filter.DeviceID,
                        filter.AlgorithmCombinationID,
                        filter.MinerVersionID,
                        Nullable(t.CoreClockLocked),
                        Nullable(t.CoreClockVfOffset),
                        Nullable(t.MemoryClockLocked),
                        Nullable(t.MemoryClockVfOffset),
                        filter.AfterReadingID.value_or(0)};
  Sums sums;
  Status read = db.Query(kCandidateSamples, args, [&](const Row& row) -> Status {
    sums.AddSamples(row, 0);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  read = db.Query(kCandidateProcesses, args, [&](const Row& row) -> Status {
    sums.AddProcesses(row, 0);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return sums.ToMeasured();
}

}  // namespace

Result<AlgorithmCombinationStats> DeviceAlgorithmCombinationMinerVersionStatsFromHistory(
    const store::Client& client, const StatsFilter& filter) {
  auto measured = MeasureFromHistory(*client.config.db, filter);
  if (!measured) return std::unexpected(measured.error());
  return Finish(*measured, [&](int64_t coin_algorithm_id) {
    return GetCoinAlgorithmHashReward(client, coin_algorithm_id);
  });
}

Result<AlgorithmCombinationStats> DeviceAlgorithmCombinationMinerVersionStats(
    const store::Client& client, const StatsFilter& filter) {
  auto measured = MeasureFromSummaries(*client.config.db, filter);
  if (!measured) return std::unexpected(measured.error());
  if (!*measured) return DeviceAlgorithmCombinationMinerVersionStatsFromHistory(client, filter);
  return Finish(**measured, [&](int64_t coin_algorithm_id) {
    return GetCoinAlgorithmHashReward(client, coin_algorithm_id);
  });
}

DeviceStatistics::Key DeviceStatistics::KeyOf(int64_t combination_id, int64_t miner_version_id,
                                              const Tuning& tuning) {
  return {combination_id,           miner_version_id,         tuning.CoreClockLocked,
          tuning.CoreClockVfOffset, tuning.MemoryClockLocked, tuning.MemoryClockVfOffset};
}

Result<StatisticsSince> StatisticsSince::Load(const store::Client& client,
                                              std::optional<int64_t> after_reading_id,
                                              std::shared_ptr<RewardCache> rewards,
                                              std::optional<bool> summarized) {
  StatisticsSince out;
  out.client_ = &client;
  out.after_reading_id_ = after_reading_id;
  out.rewards_ = rewards ? std::move(rewards) : std::make_shared<RewardCache>();
  store::sql::Database& db = *client.config.db;
  if (!summarized) {
    auto answer = Summarized(db, after_reading_id);
    if (!answer) return std::unexpected(answer.error());
    summarized = *answer;
  }
  if (!*summarized) return out;

  struct Device {
    std::map<DeviceStatistics::Key, Sums> sums;
    // A clock setting stored as anything but a whole number compares as
    // the statements compare it only in SQL: such a device is left to them.
    bool odd = false;
  };
  std::map<int64_t, Device> devices;
  // A candidate's rows come one after another, and both reads meet the
  // same candidates: each is looked up once.
  std::map<int64_t, Sums*> candidates;
  int64_t last_id = 0;
  Sums* last = nullptr;
  auto sums_of = [&](const Row& row) -> Sums& {
    const int64_t id = row.Int64(0);
    if (last != nullptr && id == last_id) return *last;
    last_id = id;
    auto [known, added] = candidates.try_emplace(id);
    if (added) {
      Device& device = devices[row.Int64(1)];
      auto clock = [&](int i) -> std::optional<int64_t> {
        if (row.IsNull(i)) return std::nullopt;
        if (row.Type(i) != SQLITE_INTEGER) device.odd = true;
        return row.Int64(i);
      };
      DeviceStatistics::Key key{row.Int64(2), row.Int64(3), clock(4), clock(5), clock(6), clock(7)};
      known->second = &device.sums[key];
    }
    last = known->second;
    return *last;
  };
  static const std::string samples = WithCandidate(kSamplesFrom);
  static const std::string processes = WithCandidate(kProcessesFrom);
  const Value args[] = {after_reading_id.value_or(0)};
  Status read = db.Query(samples, args, [&](const Row& row) -> Status {
    sums_of(row).AddSamples(row, kSummaryColumn);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  last = nullptr;
  read = db.Query(processes, args, [&](const Row& row) -> Status {
    sums_of(row).AddProcesses(row, kSummaryColumn);
    return {};
  });
  if (!read) return std::unexpected(read.error());

  out.summarized_ = true;
  for (auto& [id, device] : devices) {
    if (device.odd) {
      out.odd_.insert(id);
      continue;
    }
    auto measured = std::make_shared<DeviceStatistics::Candidates>();
    for (auto& [key, sums] : device.sums) measured->emplace(key, sums.ToMeasured());
    out.devices_.emplace(id, std::move(measured));
  }
  return out;
}

DeviceStatistics StatisticsSince::Of(int64_t device_id) const {
  DeviceStatistics out;
  out.client_ = client_;
  out.rewards_ = rewards_;
  out.filter_.DeviceID = device_id;
  out.filter_.AfterReadingID = after_reading_id_;
  out.summarized_ = summarized_ && !odd_.contains(device_id);
  if (auto found = devices_.find(device_id); found != devices_.end()) {
    out.measured_ = found->second;
  }
  return out;
}

Result<AlgorithmCombinationStats> DeviceStatistics::Of(int64_t combination_id,
                                                       int64_t miner_version_id,
                                                       const Tuning& tuning) const {
  auto reward_of = [&](int64_t coin_algorithm_id) {
    return CachedReward(*client_, *rewards_, coin_algorithm_id);
  };
  if (!summarized_) {
    StatsFilter filter = filter_;
    filter.AlgorithmCombinationID = combination_id;
    filter.MinerVersionID = miner_version_id;
    filter.tuning = tuning;
    auto measured = MeasureFromHistory(*client_->config.db, filter);
    if (!measured) return std::unexpected(measured.error());
    return Finish(*measured, reward_of);
  }
  static const Measured kNone;
  if (!measured_) return Finish(kNone, reward_of);
  auto found = measured_->find(KeyOf(combination_id, miner_version_id, tuning));
  return Finish(found == measured_->end() ? kNone : found->second, reward_of);
}

}  // namespace mining
