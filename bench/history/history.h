#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

// A simulated history of one computer, written into a database file as the
// daemon would have written it: a reading every pass with a device reading
// per device, the miner processes of the decision (benchmarks of every
// candidate, then mining with the best one, restarts, crashes and start
// failures) with their process devices and pools, the hash-rate rows of
// every running process, benchmark resets and clock settings.

namespace history {

struct Options {
  // Length of the history; a fraction of a day makes a short one.
  double days = 1;
  // Graphics cards besides the processor (NVIDIA cards).
  int gpus = 8;
  int64_t interval_ms = 5000;
  int64_t start_ms = 1'700'000'000'000;
  uint64_t seed = 1;
  // Events per day of history.
  double resets_per_day = 1.0 / 60;
  double choice_changes_per_day = 4;
  double failures_per_day = 1;
  // Every run a benchmark takes, in milliseconds.
  int64_t benchmark_ms = 100'000;
  // The first card gets clock settings of its own part-way through, and so
  // candidates whose statistics stand apart from the earlier ones.
  bool tuning = true;
  // Process rows as the daemon writes them: inserted bare, then updated
  // when started, on every pass while running, and when they end. Without
  // it each row is inserted once with its final values (fast).
  bool lifecycle = false;
  // Rare process writes that the statistics must still follow (with
  // `lifecycle`): a start time set after the first samples, a running time
  // that goes back (a clock set back).
  bool irregular = false;
  // Benchmark resets that name the reading before the newest, as a reset
  // that raced with a pass would.
  bool late_resets = false;
  // Samples the statistics must tell apart: benchmark runs that report a
  // zero rate, and a second coin algorithm on the even-numbered
  // combinations that some benchmark runs report only in their first
  // minute.
  bool odd_samples = false;
  // The migrations up to this version run before the history is written,
  // the others after it (0: all of them before).
  int64_t schema_version = 0;
};

// What the generator wrote, for benchmarks and tests to pick from.
struct Summary {
  int64_t computer_id = 0;
  int64_t session_user_id = 0;
  // The processor first, then the cards.
  std::vector<int64_t> device_ids;
  int64_t readings = 0;
  int64_t processes = 0;
  int64_t resets = 0;
};

// Writes a new database file at `path` (an existing file is replaced).
tolvane::Result<Summary> Generate(const std::string& path, const Options& options);

// The database of `options` in `folder` (kept there under a name made of
// the options), generated first when it is not there yet.
tolvane::Result<std::string> Cached(const std::string& folder, const Options& options);

// Reads the summary back from a generated file.
tolvane::Result<Summary> Describe(const std::string& path);

}  // namespace history
