#include "daemon/mining/benchmark.h"

#include "daemon/hardware/readings.h"

namespace mining {

using tolvane::Result;

Result<std::shared_ptr<store::BenchmarkReset>> CreateBenchmarkReset(const store::Client& client) {
  auto newest = hardware::LastReading(client);
  if (!newest) return std::unexpected(newest.error());
  // Before the first pass has stored a reading there is no history to
  // leave behind, and no reading a reset could point at.
  if (!*newest) return tolvane::Fail("no reading stored yet");
  return client.BenchmarkReset.Create().SetReading(**newest).Save();
}

Result<std::shared_ptr<store::BenchmarkReset>> LastBenchmarkReset(const store::Client& client) {
  return store::MaskNotFound(client.BenchmarkReset.Query().Order(store::Desc("id")).First());
}

Result<std::optional<int64_t>> LastBenchmarkResetReadingID(const store::Client& client) {
  auto reset = LastBenchmarkReset(client);
  if (!reset) return std::unexpected(reset.error());
  if (!*reset) return std::nullopt;
  return (*reset)->ReadingID;
}

}  // namespace mining
