#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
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

// For a benchmark whose passes commit: the empty history as a copy of its
// own, made anew each time, so that it stays empty for every other
// benchmark and run; a longer one as HistoryOf gives it, since minutes of
// passes are nothing beside its days. Null, with the benchmark skipped,
// when it cannot be had.
std::shared_ptr<History> CommittingHistoryOf(benchmark::State& state, int64_t days);

// The statements `run` sends to the history's database; with
// TOLVANE_BENCH_STATEMENTS set, the most frequent ones go to standard error.
size_t CountStatements(History& h, const std::function<void()>& run);

// Whether `result` holds a value; skips the benchmark with its error when
// not.
template <class T>
bool Ok(benchmark::State& state, const tolvane::Result<T>& result) {
  if (result) return true;
  state.SkipWithError(result.error().Message().c_str());
  return false;
}

// The history sizes every history benchmark runs at.
void HistorySizes(benchmark::internal::Benchmark* b);

}  // namespace bench
