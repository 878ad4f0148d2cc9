#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "daemon/mining/statistics.h"
#include "daemon/store/sql/sqlite.h"

// What the history summaries hold of one candidate, added up over the reset
// groups after a starting reading; shared by the reads of one candidate and
// of every candidate.

namespace mining::summary_sums {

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

  // From the columns (coin algorithm, samples, settled samples, settled
  // hash-rate sum) starting at `first`.
  void AddSamples(const store::sql::Row& row, int first) {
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
  // From the columns (processes, longest run, errors) starting at `first`.
  void AddProcesses(const store::sql::Row& row, int first) {
    processes += row.Int64(first);
    if (!row.IsNull(first + 1)) {
      max_duration = std::max(max_duration.value_or(row.Int64(first + 1)), row.Int64(first + 1));
    }
    errors += row.Int64(first + 2);
  }

  // In coin algorithm order, as the statement groups them.
  DeviceStatistics::Measured ToMeasured() {
    std::ranges::sort(coin_algorithms, {}, &Samples::coin_algorithm);
    DeviceStatistics::Measured m;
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

}  // namespace mining::summary_sums
