// Benchmark statistics over a migrated, seeded database.
#include "daemon/mining/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/mining/mining_fixture.h"

namespace mining {
namespace {

using testing::ElementsAre;

// Times in this suite are in milliseconds: runs and samples are placed by adding offsets to this
// base, so 60000 is the one-minute mark that the averages depend on.
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kCombination = 2;  // rvn on kawpow alone
constexpr int64_t kCoinAlgorithm = 2;

class StatisticsTest : public mining_testing::MiningTest {
 protected:
  void SetUp() override {
    MiningTest::SetUp();
    device_ = AddDevice({});
    version_ = AddMinerVersion(1, 0);
    // Statistics are priced with the stored reward, and a sampled coin algorithm without one makes
    // the whole lookup fail, so the default coin algorithm gets its reward before any test body
    // runs.
    SetReward(kCoinAlgorithm, 0.5);
  }

  // A run of the candidate with samples every 10 s from its start up to
  // `samples_until` (none when negative): 10 H/s in the first minute,
  // 100 H/s after it.
  Started Run(int64_t start, int64_t duration_ms, int64_t samples_until, Tuning tuning = {},
              std::optional<int64_t> exit_code = {}, bool stopped = false) {
    Started run = AddRun({.version_id = version_,
                          .combination_id = kCombination,
                          .device_id = device_,
                          .start = start,
                          .duration_ms = duration_ms,
                          .tuning = tuning,
                          .exit_code = exit_code,
                          .stopped = stopped});
    // With samples_until at 90000 this adds ten samples: seven at 10 H/s (0 to 60 s) and three at
    // 100 H/s (70, 80 and 90 s). The strict comparison matches the one in the statement, so a
    // wrongly averaged early sample would pull the result below 100. A negative limit never enters
    // the loop.
    for (int64_t at = 0; at <= samples_until; at += 10000) {
      AddSample(run, start, at, kCoinAlgorithm, at > 60000 ? 100 : 10);
    }
    return run;
  }

  AlgorithmCombinationStats Stats(Tuning tuning = {}, std::optional<int64_t> after = {}) {
    auto stats = DeviceAlgorithmCombinationMinerVersionStats(
        client_, {device_, kCombination, version_, tuning, after});
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. On an error the failure is recorded and the test goes on with default statistics.
    EXPECT_TRUE(stats) << stats.error().Message();
    return stats.value_or(AlgorithmCombinationStats{});
  }

  int64_t device_ = 0;
  // Run and Stats both read this id, so a test that replaces it moves both to the new candidate
  // together.
  int64_t version_ = 0;
};

struct VerdictCase {
  const char* name;
  int64_t duration_ms;
  int64_t samples_until;  // negative: no sample at all
  std::optional<int64_t> exit_code;
  bool stopped;
  // Three outcomes: true passes, false fails, and nullopt means that the runs so far don't decide
  // it.
  std::optional<bool> verdict;
  int64_t errors;
  // Expected length of the per-coin list, which is 0 when samples exist but none is later than the
  // first minute.
  size_t coin_algorithms;
};

TEST_F(StatisticsTest, VerdictFollowsRunningTimeErrorsAndHashRates) {
  const VerdictCase cases[] = {
      {"80 s with hash rates is undecided", 80000, 80000, {}, false, std::nullopt, 0, 1},
      {"95 s with hash rates passes", 95000, 90000, {}, false, true, 0, 1},
      {"two minutes without a hash rate fails", 120000, -1, {}, false, false, 0, 0},
      {"an exit with an error after 10 s fails", 10000, 10000, 1, false, false, 1, 0},
      {"a run stopped by the daemon is never an error", 10000, 10000, 1, true, std::nullopt, 0, 0},
      {"samples only in the first minute average to nothing", 95000, 60000, {}, false, false, 0, 0},
  };
  int64_t start = kStart;
  for (const auto& c : cases) {
    // Names the case in every failure message of this round, as all cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    // Each case on a fresh candidate of its own.
    version_ = AddMinerVersion(1, start);
    Run(start, c.duration_ms, c.samples_until, {}, c.exit_code, c.stopped);
    AlgorithmCombinationStats stats = Stats();
    EXPECT_EQ(stats.BenchmarkSuccess, c.verdict);
    EXPECT_EQ(stats.ErrorCount, c.errors);
    EXPECT_EQ(stats.ProcessCount, 1);
    EXPECT_EQ(stats.MaxProcessDuration, c.duration_ms);
    EXPECT_EQ(stats.CoinAlgorithmStats.size(), c.coin_algorithms);
    // The totals follow the list: in the last case seven samples are stored, yet with an empty
    // list the reading count is 0 too.
    if (c.coin_algorithms == 0) {
      EXPECT_EQ(stats.ReadingCount, 0);
      EXPECT_EQ(stats.Profitability, 0);
    }
    // One hour is longer than the longest run here (two minutes), so runs never overlap. The
    // changing value also gives each round's AddMinerVersion call a different second argument.
    start += 3'600'000;
  }
}

TEST_F(StatisticsTest, AveragesOnlyPastTheFirstMinuteAndPricesWithTheReward) {
  Run(kStart, 95000, 90000);
  AlgorithmCombinationStats stats = Stats();
  // Samples at 0..60 s (10 H/s, the one at exactly 60 s included) are
  // counted but not averaged; 70, 80 and 90 s give 100 H/s.
  EXPECT_THAT(stats.CoinAlgorithmStats,
              ElementsAre(CoinAlgorithmStats{kCoinAlgorithm, 100, 10, 50}));
  EXPECT_EQ(stats.ReadingCount, 10);
  // 100 H/s times the reward of 0.5.
  EXPECT_EQ(stats.Profitability, 50);
  EXPECT_EQ(stats.BenchmarkSuccess, true);
}

TEST_F(StatisticsTest, OneCoinAlgorithmWithoutALateSampleEmptiesTheWholeList) {
  // Both coin algorithms have a reward, so the empty list below can only come from the missing
  // average.
  SetReward(3, 1);
  Started run = Run(kStart, 95000, -1);
  AddSample(run, kStart, 10000, kCoinAlgorithm, 10);  // first minute only: NULL average
  AddSample(run, kStart, 70000, 3, 100);
  AlgorithmCombinationStats stats = Stats();
  // Coin algorithm 3 has a valid average of 100 from its sample at 70 s, but the NULL average of
  // the other one discards it as well. The 95 s run then counts as one without hash rates and
  // fails.
  EXPECT_TRUE(stats.CoinAlgorithmStats.empty());
  EXPECT_EQ(stats.ReadingCount, 0);
  EXPECT_EQ(stats.BenchmarkSuccess, false);
}

TEST_F(StatisticsTest, ClockSettingsKeepStatisticsApartButPowerAndFanDoNot) {
  Run(kStart, 95000, 90000, {.CoreClockLocked = 1500});
  AlgorithmCombinationStats locked = Stats({.CoreClockLocked = 1500});
  EXPECT_EQ(locked.ProcessCount, 1);
  EXPECT_EQ(locked.BenchmarkSuccess, true);
  // Power limit and fan speed are no part of the filter, so the run stored without them is still
  // found.
  EXPECT_EQ(Stats({.CoreClockLocked = 1500, .PowerLimit = 80, .FanSpeed = 60}).ProcessCount, 1);

  // An unset clock setting matches only runs stored without it, not runs with any value. The
  // default tuning therefore doesn't see the locked run, and with no process there is no verdict.
  AlgorithmCombinationStats unlocked = Stats();
  EXPECT_EQ(unlocked.ProcessCount, 0);
  EXPECT_TRUE(unlocked.CoinAlgorithmStats.empty());
  EXPECT_EQ(unlocked.BenchmarkSuccess, std::nullopt);
  EXPECT_EQ(Stats({.CoreClockLocked = 1400}).ProcessCount, 0);
}

TEST_F(StatisticsTest, AResetHidesEarlierProcessesButNotTheirLaterSamples) {
  Started run = Run(kStart, 95000, 30000);
  // The order of these calls matters, since the filter compares reading ids and not timestamps:
  // this reading must be added after the samples at 0 to 30 s and before those from 40 s on.
  int64_t reset_reading = AddReading(kStart + 35000);
  for (int64_t at = 40000; at <= 90000; at += 10000) {
    AddSample(run, kStart, at, kCoinAlgorithm, 100);
  }
  // The reset is applied twice, to different columns: processes by the reading they were started
  // at, samples by their own reading. That is why the run vanishes while its six later samples (40
  // to 90 s) still count.
  AlgorithmCombinationStats stats = Stats({}, reset_reading);
  EXPECT_EQ(stats.ProcessCount, 0);
  EXPECT_EQ(stats.MaxProcessDuration, 0);
  EXPECT_EQ(stats.BenchmarkSuccess, std::nullopt);
  EXPECT_THAT(stats.CoinAlgorithmStats,
              ElementsAre(CoinAlgorithmStats{kCoinAlgorithm, 100, 6, 50}));

  // A process started after the reset counts again.
  Run(kStart + 100000, 95000, -1);
  EXPECT_EQ(Stats({}, reset_reading).ProcessCount, 1);
}

TEST_F(StatisticsTest, ASampledCoinAlgorithmWithoutRewardFails) {
  SetReward(3, 1);
  Started run = Run(kStart, 95000, -1);
  AddSample(run, kStart, 70000, 4, 100);  // coin algorithm 4 has no reward
  // Called directly, because Stats would record the expected error as a test failure.
  auto stats = DeviceAlgorithmCombinationMinerVersionStats(
      client_, {device_, kCombination, version_, {}, {}});
  ASSERT_FALSE(stats);
  EXPECT_TRUE(store::IsNotFound(stats.error()));
}

// Whitespace-insensitive text of a statement.
std::string Words(const std::string& text) {
  // Extraction skips any run of spaces and line breaks, so the statements can be laid out freely:
  // "a  b\n c" becomes "a b c".
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(StatisticsStatementTest, ClockLinesAndBindOrder) {
  // All values differ, so a swapped pair of arguments shows up. Two clock settings are set and two
  // are not, which covers both forms of the clock lines.
  StatsFilter filter{.DeviceID = 7,
                     .AlgorithmCombinationID = 2,
                     .MinerVersionID = 3,
                     .tuning = {.CoreClockLocked = 1500,
                                .MemoryClockVfOffset = 200,
                                .PowerLimit = 80,
                                .FanSpeed = 60},
                     .AfterReadingID = 9};
  StatsStatement a = CoinAlgorithmStatsStatement(filter);
  EXPECT_EQ(
      Words(a.Text),
      "SELECT coin_algorithm_reading.coin_algorithm_id, AVG(CASE WHEN reading.timestamp > "
      "process.started_at + 60000 THEN coin_algorithm_reading.hashrate END), "
      "COUNT(coin_algorithm_reading.id) FROM coin_algorithm_reading JOIN process_device_reading "
      "ON coin_algorithm_reading.process_device_reading_id = process_device_reading.id JOIN "
      "process_device ON process_device_reading.process_device_id = process_device.id JOIN "
      "process ON process_device.process_id = process.id JOIN reading ON "
      "process_device_reading.reading_id = reading.id WHERE process_device.device_id = ? AND "
      "process.algorithm_combination_id = ? AND process.miner_version_id = ? AND "
      "process_device.core_clock_locked = ? AND process_device.core_clock_vf_offset IS NULL AND "
      "process_device.memory_clock_locked IS NULL AND process_device.memory_clock_vf_offset = ? "
      "AND reading.id > ? GROUP BY coin_algorithm_reading.coin_algorithm_id");
  // One argument per question mark, in text order. The unset clock settings become IS NULL and
  // bind nothing, and the 80 and 60 of power and fan don't appear.
  EXPECT_EQ(testing_support::ArgsText(a.Args), "[7, 2, 3, 1500, 200, 9]");

  StatsStatement b = ProcessStatsStatement(filter);
  EXPECT_EQ(
      Words(b.Text),
      "SELECT COUNT(*), MAX(process.running_at - process.started_at), COUNT(CASE WHEN "
      "process.dead_at IS NOT NULL AND process.stopped_at IS NULL AND (process.start_error_code "
      "IS NOT NULL OR process.exit_code IS NOT NULL) THEN 1 END) FROM process JOIN "
      "process_device ON process_device.process_id = process.id WHERE process_device.device_id "
      "= ? AND process.algorithm_combination_id = ? AND process.miner_version_id = ? AND "
      "process_device.core_clock_locked = ? AND process_device.core_clock_vf_offset IS NULL AND "
      "process_device.memory_clock_locked IS NULL AND process_device.memory_clock_vf_offset = ? "
      "AND process.reading_id > ?");
  EXPECT_EQ(testing_support::ArgsText(b.Args), "[7, 2, 3, 1500, 200, 9]");

  // Without a reset the condition and its argument must go together, or the placeholders and
  // arguments would no longer match in number: five remain of six.
  filter.AfterReadingID.reset();
  EXPECT_EQ(Words(ProcessStatsStatement(filter).Text).find("reading_id >"), std::string::npos);
  EXPECT_EQ(testing_support::ArgsText(ProcessStatsStatement(filter).Args), "[7, 2, 3, 1500, 200]");
}

}  // namespace
}  // namespace mining
