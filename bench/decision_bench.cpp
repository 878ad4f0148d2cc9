// The reads of the decision, at three history sizes: the newest reading's
// devices, the device identity rule, the statistics of one candidate and
// the desired processes of all devices.
#include <fmt/core.h>

#include "bench/detected.h"
#include "bench/support.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/benchmark.h"
#include "daemon/mining/desired.h"
#include "daemon/mining/statistics.h"

namespace {

using bench::Ok;

void BM_LastDeviceReadings(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  for (auto _ : state) {
    auto newest = hardware::LastDeviceReadings(h->client);
    if (!Ok(state, newest)) break;
    benchmark::DoNotOptimize(newest->device_readings.data());
  }
}
BENCHMARK(BM_LastDeviceReadings)->Apply(bench::HistorySizes);

// The identity rule for a device without a UUID: the processor in its slot,
// a card in its slot (stored with a UUID, read without one) and a card of a
// known name in a slot where none was read before (a new device, created
// and rolled back).
void BM_DeviceIdentity(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  auto computer =
      h->client.Computer.Query().Where(store::computer::ID(h->summary.computer_id)).Only();
  if (!Ok(state, computer)) return;
  std::shared_ptr<store::DeviceReading> detected;
  switch (state.range(1)) {
    case 0:
      detected = bench::Detected("13th Gen Intel(R) Core(TM) i9-13900K", 1, 3, 1, 0);
      break;
    case 1:
      detected = bench::Detected("NVIDIA GeForce RTX 3080", 2, 2, 2, 0x100);
      break;
    default:
      detected = bench::Detected("NVIDIA GeForce RTX 3080", 2, 2, 2, 0x7f00);
      break;
  }
  const bool creates = state.range(1) == 2;
  for (auto _ : state) {
    std::optional<store::sql::Tx> tx;
    if (creates) {
      auto begun = h->db->Begin();
      if (!Ok(state, begun)) break;
      tx.emplace(std::move(*begun));
    }
    auto device = hardware::UpdateOrCreateDevice(h->client, *detected, **computer);
    if (!Ok(state, device)) break;
    if (tx) (void)tx->Rollback();
  }
}
BENCHMARK(BM_DeviceIdentity)
    ->ArgNames({"days", "case"})
    ->ArgsProduct({{0, 30, 365}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The candidate the last card mines with at the end of the history: the one
// with the most samples.
tolvane::Result<mining::StatsFilter> MiningCandidate(bench::History& h) {
  mining::StatsFilter filter;
  filter.DeviceID = h.summary.device_ids.back();
  bool found = false;
  auto read = h.db->Query(
      "SELECT p.algorithm_combination_id, p.miner_version_id, pd.core_clock_locked, "
      "pd.core_clock_vf_offset, pd.memory_clock_locked, pd.memory_clock_vf_offset "
      "FROM process p JOIN process_device pd ON pd.process_id = p.id "
      "WHERE pd.device_id = ? AND p.started_at IS NOT NULL ORDER BY p.id DESC LIMIT 1",
      std::vector<store::sql::Value>{filter.DeviceID},
      [&](const store::sql::Row& row) -> tolvane::Status {
        auto opt = [&](int i) -> std::optional<int64_t> {
          if (row.IsNull(i)) return std::nullopt;
          return row.Int64(i);
        };
        filter.AlgorithmCombinationID = row.Int64(0);
        filter.MinerVersionID = row.Int64(1);
        filter.tuning = {opt(2), opt(3), opt(4), opt(5), {}, {}};
        found = true;
        return {};
      });
  if (!read) return std::unexpected(read.error());
  if (!found) return tolvane::Fail("no process in the history");
  auto after = mining::LastBenchmarkResetReadingID(h.client);
  if (!after) return std::unexpected(after.error());
  filter.AfterReadingID = *after;
  return filter;
}

void BM_CandidateStatistics(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  auto filter = MiningCandidate(*h);
  if (!Ok(state, filter)) return;
  for (auto _ : state) {
    auto stats = mining::DeviceAlgorithmCombinationMinerVersionStats(h->client, *filter);
    if (!Ok(state, stats)) break;
    benchmark::DoNotOptimize(stats->Profitability);
  }
}
BENCHMARK(BM_CandidateStatistics)->Apply(bench::HistorySizes);

void BM_DesiredProcesses(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  size_t processes = 0;
  for (auto _ : state) {
    auto desired = mining::DesiredProcesses(h->client, false);
    if (!Ok(state, desired)) break;
    processes = desired->size();
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_DesiredProcesses)->Apply(bench::HistorySizes)->Unit(benchmark::kMillisecond);

}  // namespace
