#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/mining/tuning.h"
#include "daemon/store/client.h"

// Benchmark statistics of one candidate (a device, a combination, a miner
// version and the clock settings), measured from the stored processes and
// hash-rate samples since the last benchmark reset, and the verdict drawn
// from them. Nothing of this is stored: every call computes it afresh.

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

}  // namespace mining
