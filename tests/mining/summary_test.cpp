// The benchmark statistics read from the history summaries against the two
// statements run over the history, on generated histories: benchmark runs
// that pass, fail, crash or stall in their first minute, mining runs,
// resets, clock settings, and process rows written as the daemon writes
// them.
#include "daemon/store/summary.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "bench/history/history.h"
#include "common/log.h"
#include "daemon/mining/statistics.h"
#include "tests/mining/mining_fixture.h"
#include "tests/support/temp_dir.h"

namespace mining {
namespace {

struct Candidate {
  int64_t device = 0;
  int64_t combination = 0;
  int64_t version = 0;
  Tuning tuning;
};

std::string Describe(const Candidate& c, std::optional<int64_t> after) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; };
  return fmt::format("device {} combination {} version {} clocks {}/{}/{}/{} after {}", c.device,
                     c.combination, c.version, opt(c.tuning.CoreClockLocked),
                     opt(c.tuning.CoreClockVfOffset), opt(c.tuning.MemoryClockLocked),
                     opt(c.tuning.MemoryClockVfOffset), opt(after));
}

// Every candidate a process ran as.
std::vector<Candidate> RunCandidates(store::sql::Database& db) {
  std::vector<Candidate> out;
  EXPECT_TRUE(db.Query(
      "SELECT DISTINCT pd.device_id, p.algorithm_combination_id, p.miner_version_id, "
      "pd.core_clock_locked, pd.core_clock_vf_offset, pd.memory_clock_locked, "
      "pd.memory_clock_vf_offset FROM process_device pd JOIN process p ON p.id = pd.process_id",
      {}, [&](const store::sql::Row& row) -> tolvane::Status {
        auto opt = [&](int i) -> std::optional<int64_t> {
          if (row.IsNull(i)) return std::nullopt;
          return row.Int64(i);
        };
        out.push_back({row.Int64(0), row.Int64(1), row.Int64(2), {opt(3), opt(4), opt(5), opt(6)}});
        return {};
      }));
  return out;
}

void ExpectSame(const AlgorithmCombinationStats& got, const AlgorithmCombinationStats& want) {
  // Exactly, doubles included.
  EXPECT_EQ(got.CoinAlgorithmStats, want.CoinAlgorithmStats);
  EXPECT_EQ(got.ReadingCount, want.ReadingCount);
  EXPECT_EQ(got.ProcessCount, want.ProcessCount);
  EXPECT_EQ(got.MaxProcessDuration, want.MaxProcessDuration);
  EXPECT_EQ(got.ErrorCount, want.ErrorCount);
  EXPECT_EQ(got.BenchmarkSuccess, want.BenchmarkSuccess);
  EXPECT_EQ(got.Profitability, want.Profitability);
}

class SummaryTest : public ::testing::Test {
 protected:
  void Generate(const history::Options& options) {
    const std::string path = dir_.File("history.db");
    tolvane::log::SetSinkForTesting([](std::string_view) {});
    auto made = history::Generate(path, options);
    tolvane::log::SetSinkForTesting(nullptr);
    ASSERT_TRUE(made) << made.error().Message();
    summary_ = *made;
    auto db = store::sql::Database::Open(path);
    ASSERT_TRUE(db);
    db_ = *db;
    client_ = store::NewClient({store::Driver(db_, nullptr)});
  }

  std::vector<int64_t> Column(const std::string& sql) {
    std::vector<int64_t> out;
    EXPECT_TRUE(db_->Query(sql, {}, [&](const store::sql::Row& row) -> tolvane::Status {
      out.push_back(row.Int64(0));
      return {};
    }));
    return out;
  }

  // Every candidate that ran, and some that never did: a clock setting no
  // process had, a version no process ran.
  std::vector<Candidate> Candidates() {
    std::vector<Candidate> out = RunCandidates(*db_);
    EXPECT_GT(out.size(), 20u);
    Candidate unknown_clock = out.front();
    unknown_clock.tuning.CoreClockLocked = 1234;
    Candidate unknown_version = out.front();
    unknown_version.version = 999;
    out.push_back(unknown_clock);
    out.push_back(unknown_version);
    return out;
  }

  // Compares both ways of computing every candidate's statistics after no
  // reading, after every reset, and after a reading no reset names.
  void Compare() {
    // Statistics of every kind the decision tells apart: each verdict, a
    // long run that failed for want of a rate, and a list emptied by a
    // coin algorithm with no settled sample.
    int passed = 0, failed_long = 0, undecided = 0, emptied = 0;
    std::vector<std::optional<int64_t>> afters = {std::nullopt};
    for (int64_t reading : Column("SELECT DISTINCT reading_id FROM benchmark_reset")) {
      afters.push_back(reading);
    }
    afters.push_back(summary_.readings / 2);
    const std::vector<Candidate> candidates = Candidates();
    for (const auto& after : afters) {
      // Every device's at once, as a pass and the device list read them.
      auto every = StatisticsSince::Load(client_, after);
      ASSERT_TRUE(every) << every.error().Message();
      for (const Candidate& c : candidates) {
        SCOPED_TRACE(Describe(c, after));
        const StatsFilter filter{c.device, c.combination, c.version, c.tuning, after};
        auto want = DeviceAlgorithmCombinationMinerVersionStatsFromHistory(client_, filter);
        ASSERT_TRUE(want) << want.error().Message();
        auto got = DeviceAlgorithmCombinationMinerVersionStats(client_, filter);
        ASSERT_TRUE(got) << got.error().Message();
        ExpectSame(*got, *want);
        if (!want->BenchmarkSuccess) ++undecided;
        if (want->BenchmarkSuccess == true) ++passed;
        if (want->BenchmarkSuccess == false && want->MaxProcessDuration > 90'000) ++failed_long;
        if (want->CoinAlgorithmStats.empty() && SampleCount(filter) > 0) ++emptied;

        auto at_once = every->Of(c.device).Of(c.combination, c.version, c.tuning);
        ASSERT_TRUE(at_once) << at_once.error().Message();
        ExpectSame(*at_once, *want);
      }
    }
    EXPECT_GT(passed, 0);
    EXPECT_GT(failed_long, 0);
    EXPECT_GT(undecided, 0);
    EXPECT_GT(emptied, 0);
  }

  // The samples a candidate has in the history.
  int64_t SampleCount(const StatsFilter& f) {
    std::string sql = fmt::format(
        "SELECT count(*) FROM coin_algorithm_reading c JOIN process_device_reading r ON r.id = "
        "c.process_device_reading_id JOIN process_device d ON d.id = r.process_device_id JOIN "
        "process p ON p.id = d.process_id WHERE d.device_id = {} AND "
        "p.algorithm_combination_id = {} AND p.miner_version_id = {} AND r.reading_id > {}",
        f.DeviceID, f.AlgorithmCombinationID, f.MinerVersionID, f.AfterReadingID.value_or(0));
    auto clock = [&](std::string_view column, const std::optional<int64_t>& value) {
      sql += value ? fmt::format(" AND d.{} = {}", column, *value)
                   : fmt::format(" AND d.{} IS NULL", column);
    };
    clock("core_clock_locked", f.tuning.CoreClockLocked);
    clock("core_clock_vf_offset", f.tuning.CoreClockVfOffset);
    clock("memory_clock_locked", f.tuning.MemoryClockLocked);
    clock("memory_clock_vf_offset", f.tuning.MemoryClockVfOffset);
    return Column(sql).at(0);
  }

  // What the histories must hold for the comparison to mean anything.
  void ExpectVariety() {
    EXPECT_GT(summary_.resets, 1);
    // Verdicts of every kind, and averages that are missing.
    EXPECT_FALSE(Column("SELECT 1 FROM process WHERE exit_code > 1 AND stopped_at IS NULL "
                        "LIMIT 1")
                     .empty());
    EXPECT_FALSE(
        Column("SELECT 1 FROM process WHERE start_error_code IS NOT NULL LIMIT 1").empty());
    EXPECT_FALSE(Column("SELECT 1 FROM process_device WHERE core_clock_locked IS NOT NULL "
                        "LIMIT 1")
                     .empty());
    EXPECT_FALSE(Column("SELECT 1 FROM summary_candidate_sample WHERE settled_count = 0 "
                        "AND sample_count > 0 LIMIT 1")
                     .empty());
    // Rates of zero, and a second coin algorithm sampled less often than
    // the first.
    EXPECT_FALSE(Column("SELECT 1 FROM coin_algorithm_reading WHERE hashrate = 0 LIMIT 1").empty());
    EXPECT_FALSE(Column("SELECT 1 FROM (SELECT r.process_device_id, c.coin_algorithm_id, "
                        "count(*) AS n FROM coin_algorithm_reading c JOIN process_device_reading "
                        "r ON r.id = c.process_device_reading_id GROUP BY 1, 2) "
                        "GROUP BY process_device_id HAVING count(*) = 2 AND min(n) < max(n) "
                        "LIMIT 1")
                     .empty());
  }

  testing_support::TempDir dir_;
  history::Summary summary_;
  std::shared_ptr<store::sql::Database> db_;
  store::Client client_ = store::NewClient({});
};

history::Options Busy() {
  history::Options options;
  options.days = 0.4;
  options.gpus = 3;
  options.seed = 7;
  options.resets_per_day = 12;
  options.choice_changes_per_day = 40;
  options.failures_per_day = 20;
  options.odd_samples = true;
  return options;
}

TEST_F(SummaryTest, TriggersKeepTheStatementsResultsAsTheDaemonWrites) {
  // Also start times set after the first samples, and running times that
  // go back, so that the longest run must be found again.
  history::Options options = Busy();
  options.lifecycle = true;
  options.irregular = true;
  Generate(options);
  ASSERT_EQ(store::summary::Fresh(*db_), true);
  ExpectVariety();
  Compare();
}

TEST_F(SummaryTest, MigrationBuildsTheSummariesOfAnEarlierHistory) {
  history::Options options = Busy();
  options.schema_version = 13;
  Generate(options);
  ASSERT_EQ(store::summary::Fresh(*db_), true);
  ExpectVariety();
  Compare();
}

TEST_F(SummaryTest, LateResetsFallBackToTheStatementsUntilRebuilt) {
  // Resets naming an older reading than the newest, after rows of the
  // newest were stored.
  history::Options options = Busy();
  options.lifecycle = true;
  options.irregular = true;
  options.late_resets = true;
  options.seed = 11;
  Generate(options);
  ASSERT_EQ(store::summary::Fresh(*db_), false);
  Compare();
  tolvane::log::SetSinkForTesting([](std::string_view) {});
  ASSERT_TRUE(store::summary::Refresh(*db_));
  tolvane::log::SetSinkForTesting(nullptr);
  ASSERT_EQ(store::summary::Fresh(*db_), true);
  Compare();
}

// The edges of a reset, written row by row: a process that started from
// the very reading a reset names, and samples stored under that reading
// after the reset, belong before the reset; their later changes too.
class ResetEdgeTest : public mining_testing::MiningTest {
 protected:
  // A process of combination 2, written as one row.
  int64_t AddProcessRow(int64_t version, int64_t reading, int64_t created, int64_t started,
                        int64_t running) {
    return Insert(
        fmt::format("INSERT INTO process (miner_version_id, algorithm_combination_id, reading_id, "
                    "created_at, started_at, running_at) VALUES ({}, 2, {}, {}, {}, {})",
                    version, reading, created, started, running));
  }
};

TEST_F(ResetEdgeTest, RowsOfTheResetReadingStayBeforeTheReset) {
  const int64_t device = AddDevice({});
  const int64_t version = AddMinerVersion(1, 0);
  SetReward(2, 0.5);
  const int64_t t0 = 1'700'000'000'000;
  const int64_t reading = AddReading(t0);
  const int64_t process = AddProcessRow(version, reading, t0, t0 - 70'000, t0 - 70'000);
  const int64_t process_device = Insert(fmt::format(
      "INSERT INTO process_device (process_id, device_id) VALUES ({}, {})", process, device));
  Insert(fmt::format("INSERT INTO benchmark_reset (reading_id) VALUES ({})", reading));
  // Stored under the reset's reading after the reset, as a pass whose
  // reading was the newest when the reset was made.
  const int64_t pdr = Insert(fmt::format(
      "INSERT INTO process_device_reading (reading_id, process_device_id) VALUES ({}, {})", reading,
      process_device));
  Insert(fmt::format(
      "INSERT INTO coin_algorithm_reading (process_device_reading_id, coin_algorithm_id, "
      "hashrate) VALUES ({}, 2, 100)",
      pdr));
  // Later passes see the process running on, and its samples.
  for (int64_t at = 5'000; at <= 40'000; at += 5'000) {
    AddSample({process, process_device}, t0, at, 2, 200);
    Insert(fmt::format("UPDATE process SET running_at = {} WHERE id = {}", t0 + at, process));
  }
  ASSERT_EQ(store::summary::Fresh(db_.Db()), true);
  for (std::optional<int64_t> after : {std::optional<int64_t>(), std::optional<int64_t>(reading)}) {
    SCOPED_TRACE(after ? "after the reset" : "all");
    const StatsFilter filter{device, 2, version, {}, after};
    auto want = DeviceAlgorithmCombinationMinerVersionStatsFromHistory(client_, filter);
    auto got = DeviceAlgorithmCombinationMinerVersionStats(client_, filter);
    ASSERT_TRUE(want && got);
    ExpectSame(*got, *want);
    EXPECT_EQ(want->ProcessCount, after ? 0 : 1);
    EXPECT_EQ(want->ReadingCount, after ? 8 : 9);
  }
}

// A clock setting stored as a fraction matches no whole-number setting in
// the statements, while the summaries would round it onto one: its device
// is measured by the statements, and the other devices still by the
// summaries.
TEST_F(ResetEdgeTest, AFractionalClockLeavesOnlyItsDeviceToTheStatements) {
  const int64_t odd = AddDevice({});
  const int64_t plain = AddDevice({});
  const int64_t version = AddMinerVersion(1, 0);
  SetReward(2, 0.5);
  const int64_t t0 = 1'700'000'000'000;
  const int64_t reading = AddReading(t0);
  const int64_t process = AddProcessRow(version, reading, t0, t0, t0 + 100'000);
  const int64_t fractional = Insert(fmt::format(
      "INSERT INTO process_device (process_id, device_id, core_clock_locked) VALUES ({}, {}, "
      "1500.5)",
      process, odd));
  Tuning clock;
  clock.CoreClockLocked = 1500;
  const Started whole = AddRun({.version_id = version,
                                .combination_id = 2,
                                .device_id = plain,
                                .start = t0,
                                .duration_ms = 100'000,
                                .tuning = clock});
  for (int64_t at = 65'000; at <= 95'000; at += 5'000) {
    AddSample({process, fractional}, t0, at, 2, 300);
    AddSample(whole, t0, at, 2, 200);
  }
  ASSERT_EQ(store::summary::Fresh(db_.Db()), true);

  auto every = StatisticsSince::Load(client_, std::nullopt);
  ASSERT_TRUE(every) << every.error().Message();
  for (int64_t device : {odd, plain}) {
    SCOPED_TRACE(device == odd ? "fractional clock" : "whole clock");
    const StatsFilter filter{device, 2, version, clock, std::nullopt};
    auto want = DeviceAlgorithmCombinationMinerVersionStatsFromHistory(client_, filter);
    auto got = every->Of(device).Of(2, version, clock);
    ASSERT_TRUE(want && got);
    ExpectSame(*got, *want);
    EXPECT_EQ(want->ProcessCount, device == odd ? 0 : 1);
  }
}

// The summaries kept in memory between passes, after each kind of write a
// daemon makes: every candidate's statistics must still be what the
// statements give, and only the first read and a new starting reading may
// read every candidate.
class KeptSummariesTest : public ResetEdgeTest {
 protected:
  // Whether the read ran the statement that reads every candidate. Only the
  // devices in `odd` may be measured by the statements.
  bool ExpectSameAsTheStatements(std::optional<int64_t> after, std::set<int64_t> odd = {}) {
    const std::vector<Candidate> candidates = RunCandidates(db_.Db());
    EXPECT_FALSE(candidates.empty());
    ClearLog();
    auto every = StatisticsSince::Load(client_, after);
    EXPECT_TRUE(every) << every.error().Message();
    if (!every) return false;
    std::vector<tolvane::Result<AlgorithmCombinationStats>> got;
    for (const Candidate& c : candidates) {
      got.push_back(every->Of(c.device).Of(c.combination, c.version, c.tuning));
    }
    bool read_all = false;
    std::set<int64_t> measured_by_statements;
    for (const auto& statement : Statements()) {
      const std::string& text = statement.text;
      read_all = read_all || text.find("FROM `summary_candidate` CROSS JOIN") != std::string::npos;
      if (text.find("AVG(CASE") != std::string::npos) {
        measured_by_statements.insert(std::get<int64_t>(statement.args.at(0)));
      }
    }
    EXPECT_EQ(measured_by_statements, odd);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      SCOPED_TRACE(Describe(c, after));
      const StatsFilter filter{c.device, c.combination, c.version, c.tuning, after};
      auto want = DeviceAlgorithmCombinationMinerVersionStatsFromHistory(client_, filter);
      EXPECT_TRUE(want && got[i]);
      if (want && got[i]) ExpectSame(*got[i], *want);
    }
    return read_all;
  }
};

TEST_F(KeptSummariesTest, FollowEveryWriteAndForgetWhatRollsBack) {
  const int64_t a = AddDevice({});
  const int64_t b = AddDevice({});
  const int64_t version = AddMinerVersion(1, 0);
  SetReward(2, 0.5);
  const int64_t t0 = 1'700'000'000'000;
  Tuning clock;
  clock.CoreClockLocked = 1500;
  Tuning other_clock;
  other_clock.MemoryClockVfOffset = -200;
  const Started first = AddRun({.version_id = version,
                                .combination_id = 2,
                                .device_id = a,
                                .start = t0,
                                .duration_ms = 60'000});
  for (int64_t at = 65'000; at <= 95'000; at += 10'000) AddSample(first, t0, at, 2, 200);
  const Started second = AddRun({.version_id = version,
                                 .combination_id = 2,
                                 .device_id = b,
                                 .start = t0,
                                 .duration_ms = 50'000,
                                 .tuning = clock});
  AddSample(second, t0, 30'000, 2, 100);
  ASSERT_EQ(store::summary::Fresh(db_.Db()), true);
  std::optional<int64_t> after;
  // Devices with a clock only the statements compare rightly.
  std::set<int64_t> odd;
  EXPECT_TRUE(ExpectSameAsTheStatements(after)) << "the first read reads every candidate";

  Started third{};
  struct Step {
    std::string name;
    std::function<void()> write;
    // A new starting reading: every candidate is read again.
    bool reads_all = false;
  };
  const std::vector<Step> steps = {
      {"a sample of a kept candidate", [&] { AddSample(first, t0, 105'000, 2, 300); }},
      {"a new candidate's first run and sample",
       [&] {
         third = AddRun({.version_id = version,
                         .combination_id = 2,
                         .device_id = a,
                         .start = t0 + 200'000,
                         .duration_ms = 95'000,
                         .tuning = other_clock});
         AddSample(third, t0 + 200'000, 70'000, 2, 150);
       }},
      {"a running time that grows past the benchmark",
       [&] {
         Insert(fmt::format("UPDATE process SET running_at = started_at + 120000 WHERE id = {}",
                            second.process_id));
       }},
      {"a process that ends with an error",
       [&] {
         Insert(fmt::format("UPDATE process SET dead_at = {}, exit_code = 1 WHERE id = {}",
                            t0 + 400'000, third.process_id));
       }},
      {"a start time moved past its samples",
       [&] {
         Insert(fmt::format("UPDATE process SET started_at = started_at + 40000 WHERE id = {}",
                            first.process_id));
       }},
      {"a fractional clock on a device",
       [&] {
         const int64_t reading = AddReading(t0 + 500'000);
         const int64_t process =
             AddProcessRow(version, reading, t0 + 500'000, t0 + 500'000, t0 + 600'000);
         const int64_t device = Insert(fmt::format(
             "INSERT INTO process_device (process_id, device_id, core_clock_locked) VALUES ({}, "
             "{}, 1500.5)",
             process, b));
         AddSample({process, device}, t0 + 500'000, 70'000, 2, 400);
         odd = {b};
       }},
      {"a rebuild, which numbers its candidates anew",
       [&] {
         Insert("UPDATE summary_state SET stale = 1");
         tolvane::log::SetSinkForTesting([](std::string_view) {});
         ASSERT_TRUE(store::summary::Refresh(db_.Db()));
         tolvane::log::SetSinkForTesting(nullptr);
       }},
      {"a reset, then a run after it",
       [&] {
         const int64_t reading = AddReading(t0 + 700'000);
         Insert(fmt::format("INSERT INTO benchmark_reset (reading_id) VALUES ({})", reading));
         after = reading;
         // The fractional clock's rows lie before it.
         odd.clear();
         const Started run = AddRun({.version_id = version,
                                     .combination_id = 2,
                                     .device_id = a,
                                     .start = t0 + 800'000,
                                     .duration_ms = 100'000});
         AddSample(run, t0 + 800'000, 90'000, 2, 500);
       },
       /*reads_all=*/true},
      {"a sample after the reset", [&] { AddSample(first, t0, 900'000, 2, 600); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    ASSERT_EQ(store::summary::Fresh(db_.Db()), true);
    EXPECT_EQ(ExpectSameAsTheStatements(after, odd), step.reads_all);
  }

  // Inside a transaction its writes count; once it rolls back they never
  // did, also after later writes take the numbers of the undone changes.
  {
    auto tx = db_.Db().Begin();
    ASSERT_TRUE(tx);
    AddSample(first, t0, 910'000, 2, 10'000);
    Insert(fmt::format("UPDATE process SET running_at = started_at + 999000 WHERE id = {}",
                       first.process_id));
    SCOPED_TRACE("inside the transaction");
    EXPECT_FALSE(ExpectSameAsTheStatements(after, odd));
    ASSERT_TRUE(tx->Rollback());
  }
  SCOPED_TRACE("after the rollback");
  EXPECT_FALSE(ExpectSameAsTheStatements(after, odd));
  AddSample(second, t0, 920'000, 2, 700);
  EXPECT_FALSE(ExpectSameAsTheStatements(after, odd));
}

}  // namespace
}  // namespace mining
