#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "daemon/store/sql/sqlite.h"

// The summaries that the schema keeps beside the history (tables
// "summary_*", kept current by triggers on every write of the history
// tables, whoever writes): per reading the id span of its device readings
// and process-device readings, the slots every device was read at, and the
// benchmark statistics of every candidate by benchmark reset. A write the
// triggers cannot follow (a delete, or a changed key column) marks them
// stale; a stale summary is never read, and the next start rebuilds it.

namespace store::summary {

// Rebuilds the summaries when they are stale; logs when it does.
tolvane::Status Refresh(sql::Database& db);

// Whether the summaries hold for every row.
tolvane::Result<bool> Fresh(sql::Executor& db);
// The same read from a cell of `summary_state`.`stale` (NULL when the
// state row is missing).
bool FreshMark(const sql::Row& row, int column);

// Ids that every row of one kind stored under a reading lies between.
struct Span {
  int64_t first = 1;
  int64_t last = 0;  // below first: no row at all
};
struct ReadingSpans {
  Span device_readings;
  Span process_device_readings;
};

// The spans of a reading's rows; none while the summaries are stale.
tolvane::Result<std::optional<ReadingSpans>> SpansOf(sql::Executor& db, int64_t reading_id);

// The devices with a device reading at `bus_id` and `address`, in ascending
// id; none while the summaries are stale.
tolvane::Result<std::optional<std::vector<int64_t>>> DevicesReadAt(sql::Executor& db,
                                                                   int64_t bus_id, int64_t address);

}  // namespace store::summary
