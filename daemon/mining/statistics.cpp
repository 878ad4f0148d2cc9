/*
 * Works out how a device has done with one algorithm combination, miner version and set of clocks:
 * hashrates, process counts, earnings and a benchmark verdict. The raw measurements come either
 * from two SQL statements over the full history or from summary tables, and both ways end in
 * Finish, which adds rewards and the verdict. Summaries are used only when Summarized says they
 * can answer for the requested starting reading; otherwise the history is read. For many devices,
 * StatisticsSince loads the summarized measurements once and hands out a DeviceStatistics per
 * device, all sharing one reward cache.
 */
#include "daemon/mining/statistics.h"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>

#include "common/finite.h"
#include "daemon/mining/profitability.h"
#include "daemon/mining/statistics_mirror.h"
#include "daemon/mining/summary_sums.h"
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
// Goes between the clock lines and the tail, because it continues the WHERE clause and GROUP BY
// has to follow it.
constexpr std::string_view kCoinAlgorithmStatsAfter = "  AND reading.id > ?\n";
constexpr std::string_view kCoinAlgorithmStatsTail = R"sql(GROUP BY
  coin_algorithm_reading.coin_algorithm_id
)sql";

// Kept apart from the sample statement because joining the samples in would repeat each process
// once per sample and inflate both counts. The last column counts processes that died without
// being stopped and left a start error code or an exit code. A row with stopped_at set is not an
// error whatever its exit code, and neither is a dead row with no code at all.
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
// Processes are cut by their own reading_id, samples by the reading they belong to. With a cut at
// 100, a process whose reading_id is 90 is not counted here, while its sample from reading 105
// still counts towards the hashrate.
constexpr std::string_view kProcessStatsAfter = "  AND process.reading_id > ?\n";
constexpr std::string_view kProcessStatsTail = "";

// Samples and processes count only under the same clock values: a given
// value must match, an absent one matches only an absent one.
struct ClockLine {
  std::string_view column;
  // A pointer to the member, so that one loop in Build can read all four clocks of any Tuning.
  std::optional<int64_t> Tuning::*value;
};
constexpr ClockLine kClockLines[] = {
    {"process_device.core_clock_locked", &Tuning::CoreClockLocked},
    {"process_device.core_clock_vf_offset", &Tuning::CoreClockVfOffset},
    {"process_device.memory_clock_locked", &Tuning::MemoryClockLocked},
    {"process_device.memory_clock_vf_offset", &Tuning::MemoryClockVfOffset},
};

// Arguments are appended in the same order as their placeholders appear in the text: the three ids
// of the head, the clocks that are set, then the reading. With a locked core clock of 1500, no
// other clock and a cut at 40, the text gains one "= ?" line, three "IS NULL" lines and the
// reading line, and Args holds device, combination, version, 1500, 40. Changing the order of
// either side alone would bind values to the wrong columns.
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
      // A separate form is needed because "= NULL" is never true in SQL; it would match no row at
      // all.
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
  // One process must have run strictly longer than the limit; several short runs do not add up.
  // From then on only the hashrate decides and errors no longer matter: any positive hashrate is a
  // success, and an empty list is a failure. A longest run exactly at the limit falls through to
  // the error check, and without errors stays undecided.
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
using summary_sums::Sums;

// The statistics from what the statements return: the coin algorithms with
// their average past the first minute (none at all as soon as one has no
// such average), the process counts, the rewards and the verdict.
template <class Reward>
Result<AlgorithmCombinationStats> Finish(const Measured& measured, const Reward& reward_of) {
  AlgorithmCombinationStats stats;
  // All or nothing: one coin algorithm without an average leaves the list empty, so no combination
  // is rated by only part of what it earns. The process counts are still filled in, and with an
  // empty list the reading count and the profitability stay at their initial values.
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
    // A missing reward is an error too, so a single coin algorithm without one fails the whole
    // result.
    if (!reward) return std::unexpected(reward.error());
    // Rewards come from the service: their products stay finite, so that
    // the device list can always be written.
    entry.Profitability = tolvane::Finite(*reward * entry.Hashrate);
    // The combination's reading count is the largest among its coin algorithms, while their
    // earnings are added. Counts of 10 and 12 give 12, not 22.
    stats.ReadingCount = std::max(stats.ReadingCount, entry.ReadingCount);
    // The sum needs its own guard: two finite products of 1e308 already overflow a double when
    // added.
    stats.Profitability = tolvane::Finite(stats.Profitability + entry.Profitability);
  }
  // Comes last because the verdict reads the hashrates and the process counts set above.
  stats.BenchmarkSuccess = BenchmarkVerdict(stats);
  return stats;
}

// The two statements over the history.
Result<Measured> MeasureFromHistory(store::sql::Database& db, const StatsFilter& filter) {
  Measured measured;
  bool incomplete = false;
  const StatsStatement a = CoinAlgorithmStatsStatement(filter);
  Status read = db.Query(a.Text, a.Args, [&](const Row& row) -> Status {
    // Returning success lets the query run on, so the remaining rows have to be ignored here or
    // they would be appended behind the placeholder.
    if (incomplete) return {};
    // A NULL anywhere (an average of samples that all lie in the first
    // minute of their processes) empties the whole list.
    if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2)) {
      incomplete = true;
      // Replaces what was collected by a single entry without a hashrate, which is the sign that
      // makes Finish drop the list.
      measured.CoinAlgorithms = {{.Hashrate = std::nullopt}};
      return {};
    }
    measured.CoinAlgorithms.push_back({row.Int64(0), row.Double(1), row.Int64(2)});
    return {};
  });
  if (!read) return std::unexpected(read.error());

  const StatsStatement b = ProcessStatsStatement(filter);
  // Without GROUP BY the statement returns one row even when no process matches. MAX is then NULL,
  // and it is also NULL when no matching process has a running_at; both read as a duration of 0.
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

}  // namespace

// The first miss reads the whole reward table in one query, so rating many combinations does not
// cost a query per coin algorithm. The map holds results, not plain numbers, so a failed lookup is
// remembered as well. Rewards stored after the cache was filled are not seen through it.
Result<double> CachedReward(const store::Client& client, RewardCache& rewards,
                            int64_t coin_algorithm_id) {
  auto known = rewards.known.find(coin_algorithm_id);
  if (known != rewards.known.end()) return known->second;
  if (!rewards.all_read) {
    // Set before the query, so a failed read is not tried again: this call returns the error, and
    // later misses go to the single lookup below.
    rewards.all_read = true;
    // The lowest id first, as a lookup of one coin algorithm finds it.
    Status read = client.config.db->Query(
        "SELECT `coin_algorithm_id`, `profitability` FROM `coin_algorithm_profitability` "
        "ORDER BY `id`",
        {}, [&](const Row& row) -> Status {
          // try_emplace keeps the first value, so with rows in id order a second row for the same
          // coin algorithm is ignored.
          rewards.known.try_emplace(row.Int64(0), row.Double(1));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    known = rewards.known.find(coin_algorithm_id);
    if (known != rewards.known.end()) return known->second;
  }
  // Reached when the table held no such row or could not be read earlier. The lookup supplies the
  // data layer's own not-found error, and keeping it here spares the query next time.
  return rewards.known
      .emplace(coin_algorithm_id, GetCoinAlgorithmHashReward(client, coin_algorithm_id))
      .first->second;
}

// True when the state row counts as fresh and, if a starting reading is given, that reading is
// recorded as a benchmark reset. Summaries are kept per since_reading_id, so they cannot be cut at
// an arbitrary reading. Without a state row the callback never runs and the answer stays false.
Result<bool> Summarized(store::sql::Database& db, std::optional<int64_t> after) {
  bool answer = false;
  // The 0 only fills the placeholder when no reading is given; the EXISTS column is then not
  // looked at.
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

// "IS ?" treats two NULLs as equal, so one fixed text serves set and absent clocks alike. A coin
// algorithm can have a row for each since_reading_id, which is why the rows carry counts and sums:
// those can be added across rows, averages cannot. The comparison includes the row that starts at
// the cut itself, where the history statements take ids strictly above it. AddSamples reads from
// column 0, so the column order matters.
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
// Has the same placeholders in the same order as the sample statement, so that both can run with
// one argument list.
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

Value Nullable(const std::optional<int64_t>& value) {
  if (value) return *value;
  return std::monostate{};
}

Result<std::optional<Measured>> MeasureFromSummaries(store::sql::Database& db,
                                                     const StatsFilter& filter) {
  auto summarized = Summarized(db, filter.AfterReadingID);
  if (!summarized) return std::unexpected(summarized.error());
  // An empty optional is no error: it tells the caller to measure from the history instead.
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

// Falls back to the history only when the summaries cannot answer. A failed read of them is
// returned as an error and not hidden by the slower way.
Result<AlgorithmCombinationStats> DeviceAlgorithmCombinationMinerVersionStats(
    const store::Client& client, const StatsFilter& filter) {
  auto measured = MeasureFromSummaries(*client.config.db, filter);
  if (!measured) return std::unexpected(measured.error());
  if (!*measured) return DeviceAlgorithmCombinationMinerVersionStatsFromHistory(client, filter);
  return Finish(**measured, [&](int64_t coin_algorithm_id) {
    return GetCoinAlgorithmHashReward(client, coin_algorithm_id);
  });
}

// The clocks are passed on as optionals, so an absent clock stays distinct from one set to 0, as
// in the SQL filters.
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
  // Only the address is kept, and each DeviceStatistics copies it, so the client has to outlive
  // them all.
  out.client_ = &client;
  out.after_reading_id_ = after_reading_id;
  out.rewards_ = rewards ? std::move(rewards) : std::make_shared<RewardCache>();
  store::sql::Database& db = *client.config.db;
  // A caller that already knows the answer of Summarized for this reading can pass it in and save
  // the query.
  if (!summarized) {
    auto answer = Summarized(db, after_reading_id);
    if (!answer) return std::unexpected(answer.error());
    summarized = *answer;
  }
  // Leaves summarized_ unset, so every device taken from this object measures from the history.
  if (!*summarized) return out;
  auto measured = db.Kept<StatisticsMirror>()->Read(db, after_reading_id);
  if (!measured) return std::unexpected(measured.error());
  out.summarized_ = true;
  out.measured_ = *std::move(measured);
  return out;
}

DeviceStatistics StatisticsSince::Of(int64_t device_id) const {
  DeviceStatistics out;
  out.client_ = client_;
  out.rewards_ = rewards_;
  out.filter_.DeviceID = device_id;
  out.filter_.AfterReadingID = after_reading_id_;
  // The order of the test matters: measured_ is filled only when summarized_ is set. Devices
  // listed as odd are measured from the history even when the others are not.
  out.summarized_ = summarized_ && !measured_->odd.contains(device_id);
  if (!out.summarized_) return out;
  // A device without an entry keeps measured_ empty, which Of reads as nothing measured and not as
  // a reason to query the history.
  if (auto found = measured_->devices.find(device_id); found != measured_->devices.end()) {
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
    // A copy, because filter_ holds just the device and the starting reading and has to stay so
    // for the next combination.
    StatsFilter filter = filter_;
    filter.AlgorithmCombinationID = combination_id;
    filter.MinerVersionID = miner_version_id;
    filter.tuning = tuning;
    auto measured = MeasureFromHistory(*client_->config.db, filter);
    if (!measured) return std::unexpected(measured.error());
    return Finish(*measured, reward_of);
  }
  // A combination never measured still passes through Finish, so it gets its verdict by the same
  // rules as the others. Being static, the empty value can be handed out by reference in both
  // places below.
  static const Measured kNone;
  if (!measured_) return Finish(kNone, reward_of);
  auto found = measured_->find(KeyOf(combination_id, miner_version_id, tuning));
  return Finish(found == measured_->end() ? kNone : found->second, reward_of);
}

}  // namespace mining
