/*
 * Gives the migration tests a database, the compiled-in files and readable snapshots of what a run
 * left behind. Query does the reading for both VersionRows and Dump, so values reach them as text.
 * SQL errors are recorded as test failures on the spot and not returned, and the caller carries on
 * with the rows read so far. A test can compare VersionRows with AppliedUpTo, or two Dumps taken
 * around a run.
 */
#include "tests/migrate/migrate_test_util.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "daemon/store/migrate/migrate.h"

namespace migrate_test {

std::shared_ptr<store::sql::Database> Open(const std::string& path) {
  auto db = store::sql::Database::Open(path);
  if (!db) {
    ADD_FAILURE() << "opening " << path << ": " << db.error().Message();
    return nullptr;
  }
  return *db;
}

std::vector<tolvane::EmbeddedFile> Embedded() {
  auto files = store::migrations::Files();
  std::vector<tolvane::EmbeddedFile> sorted(files.begin(), files.end());
  // Versions are zero-padded, so path order is version order.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return sorted;
}

std::vector<tolvane::EmbeddedFile> FirstEmbedded(size_t count) {
  auto files = Embedded();
  // The minimum keeps resize from padding the list with empty entries: asking for 100 of 16 files
  // gives 16.
  files.resize(std::min(count, files.size()));
  return files;
}

Rows Query(store::sql::Executor& db, std::string_view sql) {
  Rows rows;
  auto status = db.Query(sql, {}, [&](const store::sql::Row& row) -> tolvane::Status {
    std::vector<std::string> cells;
    for (int i = 0; i < row.Count(); ++i) {
      // A NULL and a stored text "NULL" look the same in the result.
      cells.push_back(row.IsNull(i) ? "NULL" : row.Text(i));
    }
    rows.push_back(std::move(cells));
    return {};
  });
  if (!status) ADD_FAILURE() << sql << ": " << status.error().Message();
  return rows;
}

void Exec(store::sql::Executor& db, std::string_view sql) {
  auto r = db.Exec(sql);
  if (!r) ADD_FAILURE() << sql << ": " << r.error().Message();
}

std::vector<std::pair<int64_t, int64_t>> VersionRows(store::sql::Executor& db) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& row :
       Query(db, "SELECT version_id, is_applied FROM goose_db_version ORDER BY id")) {
    out.emplace_back(std::stoll(row[0]), std::stoll(row[1]));
  }
  return out;
}

std::vector<std::pair<int64_t, int64_t>> AppliedUpTo(int64_t last) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // The end is included: AppliedUpTo(2) gives (0, 1), (1, 1), (2, 1).
  for (int64_t v = 0; v <= last; ++v) out.emplace_back(v, 1);
  return out;
}

std::string Dump(store::sql::Executor& db) {
  std::string out;
  auto append = [&](std::string_view title, const Rows& rows) {
    out += fmt::format("[{}]\n", title);
    for (const auto& row : rows) {
      for (const auto& cell : row) out += cell + " | ";
      out += "\n";
    }
  };
  append("schema",
         Query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"));
  // Selecting from a missing table would record a test failure, so the schema is asked first. This
  // lets Dump run on a database that has not been migrated yet.
  bool has_versions =
      !Query(db, "SELECT 1 FROM sqlite_master WHERE name = 'goose_db_version'").empty();
  if (has_versions) append("versions", Query(db, "SELECT * FROM goose_db_version ORDER BY id"));
  bool has_sequence =
      !Query(db, "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'").empty();
  if (has_sequence)
    append("sequence", Query(db, "SELECT name, seq FROM sqlite_sequence ORDER BY name"));
  return out;
}

}  // namespace migrate_test
