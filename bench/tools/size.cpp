// What the tables and indexes of the history summaries take of a database
// file, against the file without them.
//
//   tolvane_history_size <database>
//
// The summaries' objects are those a database migrated to the version
// before them lacks; their pages are counted in the file itself.
#include <fmt/core.h>

#include <filesystem>
#include <set>

#include "common/log.h"
#include "daemon/store/migrate/migrate.h"

namespace {

using tolvane::Status;

// The summaries, their indexes and their change numbers came with version
// 14 and later.
constexpr size_t kBeforeSummaries = 13;

std::set<std::string> ObjectsBeforeSummaries(const std::string& scratch) {
  std::set<std::string> names;
  auto db = store::sql::Database::Open(scratch);
  if (!db) return names;
  auto files = store::migrations::Files();
  if (!store::migrate::Up(**db, files.first(kBeforeSummaries))) return names;
  (void)(*db)->Query("SELECT name FROM sqlite_master", {},
                     [&](const store::sql::Row& row) -> Status {
                       names.insert(row.Text(0));
                       return {};
                     });
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: tolvane_history_size <database>\n");
    return 2;
  }
  tolvane::log::SetSinkForTesting([](std::string_view) {});
  const std::string scratch =
      (std::filesystem::temp_directory_path() / fmt::format("tolvane-size-{}.db", getpid()))
          .string();
  const std::set<std::string> before = ObjectsBeforeSummaries(scratch);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(scratch + suffix);
  tolvane::log::SetSinkForTesting(nullptr);
  if (before.empty()) {
    fmt::print(stderr, "cannot migrate a scratch database\n");
    return 1;
  }

  auto db = store::sql::Database::Open(argv[1]);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().Message());
    return 1;
  }
  int64_t total = 0, added = 0;
  auto read = (*db)->Query(
      "SELECT name, sum(pgsize) FROM dbstat GROUP BY name", {},
      [&](const store::sql::Row& row) -> Status {
        const int64_t bytes = row.Int64(1);
        total += bytes;
        std::string name = row.Text(0);
        // The automatic indexes of a new table belong to it.
        bool is_new = !before.contains(name) && name != "sqlite_schema";
        if (name.starts_with("sqlite_autoindex_")) {
          std::string table = name.substr(17, name.rfind('_') - 17);
          is_new = !before.contains(table);
        }
        if (is_new) {
          added += bytes;
          fmt::print("{:>14} {}\n", bytes, name);
        }
        return {};
      });
  if (!read) {
    fmt::print(stderr, "{}\n", read.error().Message());
    return 1;
  }
  const int64_t without = total - added;
  fmt::print("{:>14} in use by the whole file\n", total);
  fmt::print("{:>14} without the summaries' objects\n", without);
  fmt::print("growth: {:.2f}%\n", without > 0 ? 100.0 * added / without : 0.0);
  return 0;
}
