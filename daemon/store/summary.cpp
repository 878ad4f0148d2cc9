/*
 * Answers from the history summaries only while a state row says they are current, and has them
 * rebuilt when it does not. Both lookups read the stale mark and the summary rows in one
 * statement, so no write can slip in between check and use. An empty optional means that the
 * summaries cannot answer; a present but empty value means that there are no rows.
 */
#include "daemon/store/summary.h"

#include "common/log.h"

namespace store::summary {

using tolvane::Result;
using tolvane::Status;

// NULL needs its own test because reading it as an integer gives 0, which would pass for fresh.
bool FreshMark(const sql::Row& row, int column) {
  return !row.IsNull(column) && row.Int64(column) == 0;
}

Result<bool> Fresh(sql::Executor& db) {
  // Stays false when the state row is missing, as the callback then never runs.
  bool fresh = false;
  Status read = db.Query("SELECT `stale` FROM `summary_state` WHERE `id` = 1", {},
                         [&](const sql::Row& row) -> Status {
                           fresh = FreshMark(row, 0);
                           return {};
                         });
  if (!read) return std::unexpected(read.error());
  return fresh;
}

Status Refresh(sql::Database& db) {
  // Checked before the transaction, so that a start with current summaries takes no write lock.
  auto fresh = Fresh(db);
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh) return {};
  tolvane::log::Print("Rebuilding the history summaries");
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // Clearing the mark rebuilds them (a trigger of the schema does it).
  if (auto done = tx->Exec("UPDATE `summary_state` SET `stale` = 0 WHERE `id` = 1"); !done) {
    return std::unexpected(done.error());
  }
  return tx->Commit();
}

Result<std::optional<ReadingSpans>> SpansOf(sql::Executor& db, int64_t reading_id) {
  // One row whatever is stored: the stale mark, then the span if any.
  std::optional<ReadingSpans> spans;
  const sql::Value args[] = {reading_id};
  Status read = db.Query(
      "SELECT `summary_state`.`stale`, `device_reading_first`, `device_reading_last`, "
      "`process_device_reading_first`, `process_device_reading_last` FROM `summary_state` "
      "LEFT JOIN `summary_reading_span` ON `summary_reading_span`.`reading_id` = ? "
      "WHERE `summary_state`.`id` = 1",
      args, [&](const sql::Row& row) -> Status {
        if (!FreshMark(row, 0)) return {};
        // Reads two neighbouring columns: span(1) takes 1 and 2, span(3) takes 3 and 4. A NULL in
        // either gives the default span, 1 to 0, which holds no id.
        auto span = [&](int first) {
          if (row.IsNull(first) || row.IsNull(first + 1)) return Span{};
          return Span{row.Int64(first), row.Int64(first + 1)};
        };
        spans = ReadingSpans{span(1), span(3)};
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return spans;
}

Result<std::optional<std::vector<int64_t>>> DevicesReadAt(sql::Executor& db, int64_t bus_id,
                                                          int64_t address) {
  bool fresh = false;
  std::vector<int64_t> devices;
  const sql::Value args[] = {bus_id, address};
  Status read = db.Query(
      "SELECT `summary_state`.`stale`, `summary_device_slot`.`device_id` FROM `summary_state` "
      "LEFT JOIN `summary_device_slot` ON `summary_device_slot`.`bus_id` = ? AND "
      "`summary_device_slot`.`address` = ? WHERE `summary_state`.`id` = 1 "
      "ORDER BY `summary_device_slot`.`device_id`",
      args, [&](const sql::Row& row) -> Status {
        fresh = FreshMark(row, 0);
        // Without a matching slot the join still yields one row, with a NULL device: the mark is
        // read and the list stays empty.
        if (!row.IsNull(1)) devices.push_back(row.Int64(1));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  if (!fresh) return std::nullopt;
  return devices;
}

}  // namespace store::summary
