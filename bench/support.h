#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/history/history.h"
#include "daemon/store/client.h"

// What the benchmarks share: the generated histories, each generated once
// (and kept between runs) and opened once per run.

namespace bench {

// Where generated histories are kept: $TOLVANE_BENCH_HISTORY, else the
// folder "bench-history" in the working folder.
std::string HistoryFolder();

struct History {
  std::string path;
  history::Summary summary;
  std::shared_ptr<store::sql::Database> db;
  store::Client client;
};

// The history of `days` days (0: the first pass alone) with 8 cards and the
// processor. Null, with the benchmark skipped, when it cannot be had.
History* HistoryOf(benchmark::State& state, int64_t days);

// The history sizes every history benchmark runs at.
void HistorySizes(benchmark::internal::Benchmark* b);

}  // namespace bench
