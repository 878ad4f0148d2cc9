#include "daemon/mining/statistics.h"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>

#include "daemon/mining/profitability.h"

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

Result<AlgorithmCombinationStats> DeviceAlgorithmCombinationMinerVersionStats(
    const store::Client& client, const StatsFilter& filter) {
  store::sql::Database& db = *client.config.db;
  AlgorithmCombinationStats stats;

  // A coin algorithm whose samples all lie in the first minute of their
  // processes averages to NULL; the list is then empty as a whole.
  bool incomplete = false;
  const StatsStatement a = CoinAlgorithmStatsStatement(filter);
  Status read = db.Query(a.Text, a.Args, [&](const store::sql::Row& row) -> Status {
    if (incomplete) return {};
    if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2)) {
      incomplete = true;
      stats.CoinAlgorithmStats.clear();
      return {};
    }
    stats.CoinAlgorithmStats.push_back({.CoinAlgorithmID = row.Int64(0),
                                        .Hashrate = row.Double(1),
                                        .ReadingCount = row.Int64(2),
                                        .Profitability = 0});
    return {};
  });
  if (!read) return std::unexpected(read.error());

  const StatsStatement b = ProcessStatsStatement(filter);
  auto cell = [](const store::sql::Row& row, int i) -> int64_t {
    return row.IsNull(i) ? 0 : row.Int64(i);
  };
  read = db.Query(b.Text, b.Args, [&](const store::sql::Row& row) -> Status {
    stats.ProcessCount = cell(row, 0);
    stats.MaxProcessDuration = cell(row, 1);
    stats.ErrorCount = cell(row, 2);
    return {};
  });
  if (!read) return std::unexpected(read.error());

  for (auto& entry : stats.CoinAlgorithmStats) {
    auto reward = GetCoinAlgorithmHashReward(client, entry.CoinAlgorithmID);
    if (!reward) return std::unexpected(reward.error());
    entry.Profitability = *reward * entry.Hashrate;
    stats.ReadingCount = std::max(stats.ReadingCount, entry.ReadingCount);
    stats.Profitability += entry.Profitability;
  }
  stats.BenchmarkSuccess = BenchmarkVerdict(stats);
  return stats;
}

}  // namespace mining
