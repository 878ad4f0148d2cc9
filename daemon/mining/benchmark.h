#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "daemon/store/client.h"

// Benchmark resets: each marks the reading that was newest when the user
// asked to benchmark again; only history after the newest reset counts.
// Nothing is deleted.

namespace mining {

// Records a reset at the newest reading; fails while no reading is stored.
tolvane::Result<std::shared_ptr<store::BenchmarkReset>> CreateBenchmarkReset(
    const store::Client& client);

// The newest reset, null when there is none.
tolvane::Result<std::shared_ptr<store::BenchmarkReset>> LastBenchmarkReset(
    const store::Client& client);

// The reading of the newest reset, none when there is no reset.
tolvane::Result<std::optional<int64_t>> LastBenchmarkResetReadingID(const store::Client& client);

}  // namespace mining
