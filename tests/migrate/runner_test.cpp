// The migration runner against database files in the states a daemon can
// meet at start: new, part way up, up to date, written by a newer daemon,
// with gaps, damaged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/store/migrate/migrate.h"
#include "tests/migrate/migrate_test_util.h"
#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"

namespace {

using migrate_test::AppliedUpTo;
using migrate_test::Dump;
using migrate_test::Embedded;
using migrate_test::Exec;
using migrate_test::FirstEmbedded;
using migrate_test::LogCapture;
using migrate_test::Query;
using migrate_test::Rows;
using migrate_test::VersionRows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::FullyMatches;

// Lets a case build the version table by hand, with rows a normal run would not leave behind. The
// ids count upwards, so of two rows for one version the one inserted later has the higher id.
constexpr char kCreateVersionTable[] =
    "CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT "
    "NULL, is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))";

// Records a version without running any file, so the table can claim versions whose schema changes
// are absent. A second call for the same version adds a second row instead of replacing the first,
// because nothing in the table makes version_id unique.
void AddVersionRow(store::sql::Database& db, int64_t version, bool applied) {
  Exec(db, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (" +
               std::to_string(version) + ", " + (applied ? "1" : "0") + ")");
}

// Returns void because ASSERT_TRUE needs a function without a return value. A failed assertion
// ends this helper and marks the test as failed, but the caller goes on with its next line.
void MigrateWith(store::sql::Database& db, const std::vector<tolvane::EmbeddedFile>& files) {
  auto r = store::migrate::Up(db, files);
  ASSERT_TRUE(r) << r.error().Message();
}

// Opens in binary mode so that no platform translates line ends, which would spoil a byte for byte
// comparison. A file that cannot be opened gives an empty string, not an error.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class MigrateRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = migrate_test::Open(dir_.File("tolvaned.db"));
    ASSERT_NE(db_, nullptr);
  }

  // Declared before db_ on purpose: members are destroyed in reverse order, so this handle to the
  // database is released before the directory that holds its file.
  testing_support::TempDir dir_;
  std::shared_ptr<store::sql::Database> db_;
};

TEST_F(MigrateRunnerTest, NewFileGetsEveryVersionOnceAndLogsEachFile) {
  LogCapture log;
  ASSERT_TRUE(store::migrate::UpEmbedded(*db_));

  // The rows run from version 0, which belongs to no file, up to 16, one row each.
  EXPECT_EQ(VersionRows(*db_), AppliedUpTo(16));
  for (const auto& row : Query(*db_, "SELECT tstamp FROM goose_db_version")) {
    EXPECT_THAT(row[0], FullyMatches("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  }

  const auto lines = log.Lines();
  const auto files = Embedded();
  // One line for each file plus the closing line that names the version reached.
  ASSERT_EQ(lines.size(), files.size() + 1);
  for (size_t i = 0; i < files.size(); ++i) {
    // The log names a file without its directory: "migrations/00011_x.sql" is logged as
    // "00011_x.sql". A path without a slash would stay whole, since npos + 1 wraps to 0.
    const std::string name(files[i].path.substr(files[i].path.find('/') + 1));
    // The time in the brackets differs from run to run, so just the fixed text on both sides of it
    // is compared.
    EXPECT_THAT(lines[i], ::testing::StartsWith("OK   " + name + " ("));
    EXPECT_THAT(lines[i], ::testing::EndsWith("ms)"));
  }
  EXPECT_EQ(lines.back(), "migrated database to version: 16");
}

TEST_F(MigrateRunnerTest, SecondRunAppliesNothingAndChangesNothing) {
  ASSERT_TRUE(store::migrate::UpEmbedded(*db_));
  const std::string before = Dump(*db_);

  // Starts after the first run, so the lines of the sixteen applied files are not in this capture.
  LogCapture log;
  std::vector<std::string> statements;
  db_->SetTraceHook([&](std::string_view sql, auto) { statements.emplace_back(sql); });
  ASSERT_TRUE(store::migrate::UpEmbedded(*db_));
  // Taken off before the comparisons below, so that further statements on this connection are not
  // recorded, and before the vector the hook refers to goes out of scope.
  db_->SetTraceHook(nullptr);

  EXPECT_EQ(Dump(*db_), before);
  EXPECT_THAT(log.Lines(), ElementsAre("no migrations to apply, current version: 16"));
  // Only the read of the version table: no transaction is opened.
  EXPECT_THAT(statements,
              ElementsAre(HasSubstr("SELECT version_id, is_applied FROM goose_db_version")));
}

// The states of the version table a daemon can find at start.
struct StateCase {
  std::string name;
  // Brings the new, empty database into the state under test; null leaves it new.
  std::function<void(store::sql::Database&)> prepare;
  std::optional<std::string> error;  // exact text; none for success
  // Compared through Dump, taken after prepare and again after the run. It can be true for
  // successes as well as errors, since a run with nothing to apply must not write either.
  bool unchanged;                    // the run must leave the file as it found it
  // Pairs of version_id and is_applied as VersionRows gives them, so a version with two rows
  // appears twice.
  std::vector<std::pair<int64_t, int64_t>> versions_after;
  std::string last_log_line;  // checked when not empty
  // Further checks on the database after the run; null when the version rows and the log say
  // enough.
  std::function<void(store::sql::Database&)> check;
  // The run knows this many of the files (a daemon of that version); 0: all.
  size_t known_files = 0;
};

std::vector<StateCase> StateCases() {
  // The count is captured by value because the returned function is called long after this lambda
  // has returned.
  auto up_to = [](size_t n) {
    return [n](store::sql::Database& db) { MigrateWith(db, FirstEmbedded(n)); };
  };
  // Applies the first n files for real, then only claims the extra versions. With n = 5 and {7}
  // the table holds 0 to 5 and 7, which leaves a gap at 6.
  auto with_rows = [](size_t n, std::vector<int64_t> extra) {
    return [n, extra](store::sql::Database& db) {
      MigrateWith(db, FirstEmbedded(n));
      for (int64_t v : extra) AddVersionRow(db, v, true);
    };
  };
  // Marks each listed version as applied, for lists with gaps or beyond 16 that AppliedUpTo does
  // not cover.
  auto versions = [](std::vector<int64_t> v) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t x : v) out.emplace_back(x, 1);
    return out;
  };
  return {
      {"new file", nullptr, std::nullopt, false, AppliedUpTo(16),
       "migrated database to version: 16",
       [](store::sql::Database& db) {
         // The 34 tables of the records, the version and sequence tables,
         // and the seven tables of the history summaries.
         EXPECT_EQ(Query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
                   (Rows{{"43"}}));
       }},
      {"version 5 gets 6 to 16; the index of 6 is dropped again by 7", up_to(5), std::nullopt,
       false, AppliedUpTo(16), "migrated database to version: 16",
       [](store::sql::Database& db) {
         // Version 6 adds an index on coin_algorithm_id and version 7 removes it, so a database
         // that passed through both keeps just this one on the table.
         EXPECT_EQ(Query(db,
                         "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                         "'coin_algorithm_reading'"),
                   (Rows{{"coinalgorithmreading_process_device_reading_id"}}));
       }},
      {"versions 0 to 17 from a newer daemon", with_rows(16, {17}), std::nullopt, true,
       versions({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
       "no migrations to apply, current version: 17", nullptr},
      {"a daemon of version 15 keeps a database of version 16 as it is",
       [](store::sql::Database& db) { MigrateWith(db, Embedded()); }, std::nullopt, true,
       AppliedUpTo(16), "no migrations to apply, current version: 16", nullptr, 15},
      {"version 6 missing below 7", with_rows(5, {7}),
       "error: found 1 missing migrations before current version 7:\n"
       "\tversion 6: migrations/00006_coin_algorithm_reading_index_coin_algorithm_id.sql",
       true, versions({0, 1, 2, 3, 4, 5, 7}), "", nullptr},
      {"versions 4, 5 and 7 missing below 8", with_rows(3, {6, 8}),
       "error: found 3 missing migrations before current version 8:\n"
       "\tversion 4: migrations/00004_device_integrated.sql\n"
       "\tversion 5: migrations/00005_benchmark_reset.sql\n"
       "\tversion 7: migrations/00007_drop_index_coin_algorithm_reading.sql",
       true, versions({0, 1, 2, 3, 6, 8}), "", nullptr},
      {"rows present, none applied",
       [](store::sql::Database& db) {
         // The table exists but holds no applied version, not even 0. The run must report that as
         // an error and must not treat the file as new, which would mean applying everything from
         // version 1.
         Exec(db, kCreateVersionTable);
         AddVersionRow(db, 0, false);
         AddVersionRow(db, 1, false);
       },
       "no next version found",
       true,
       {{0, 0}, {1, 0}},
       "",
       nullptr},
      {"version table without rows",
       [](store::sql::Database& db) { Exec(db, kCreateVersionTable); },
       "no next version found",
       true,
       {},
       "",
       nullptr},
      {"newest row of the newest version not applied",
       [](store::sql::Database& db) {
         // Leaves two rows for version 16, first applied and then not applied. The later row
         // decides, so the reported version drops to 15, yet the run applies nothing and leaves
         // both rows in place.
         MigrateWith(db, Embedded());
         AddVersionRow(db, 16, false);
       },
       std::nullopt, true,
       [] {
         // Gives the rows 0 to 16 as applied, followed by the extra pair (16, 0).
         auto v = AppliedUpTo(16);
         v.emplace_back(16, 0);
         return v;
       }(),
       "no migrations to apply, current version: 15", nullptr},
  };
}

TEST_F(MigrateRunnerTest, StatesOfTheVersionTable) {
  for (const StateCase& c : StateCases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and database, so no state is carried from one case to the
    // next.
    testing_support::TempDir dir;
    auto db = migrate_test::Open(dir.File("tolvaned.db"));
    ASSERT_NE(db, nullptr);
    if (c.prepare) c.prepare(*db);
    // Taken after prepare, so the comparison covers what the run under test does and not the
    // setup.
    const std::string before = Dump(*db);

    // Created after prepare, whose own migrations would otherwise add lines and could supply the
    // last line that is checked below.
    LogCapture log;
    // A count of 15 stands for a daemon that knows versions 1 to 15; 0 takes the path a daemon
    // uses with all its embedded files.
    auto result = c.known_files == 0 ? store::migrate::UpEmbedded(*db)
                                     : store::migrate::Up(*db, FirstEmbedded(c.known_files));
    if (c.error) {
      // An ASSERT here leaves the whole test, not just this case, because reading error() below
      // makes sense only for a failed result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().Message();
    }
    if (c.unchanged) {
      EXPECT_EQ(Dump(*db), before);
    }
    EXPECT_EQ(VersionRows(*db), c.versions_after);
    if (!c.last_log_line.empty()) {
      ASSERT_FALSE(log.Lines().empty());
      EXPECT_EQ(log.Lines().back(), c.last_log_line);
    }
    if (c.check) c.check(*db);
  }
}

TEST_F(MigrateRunnerTest, SessionRebuildKeepsRowsIdsAndCounterWithForeignKeysOn) {
  // Stops at version 2, where the session table still has its earlier form, so that the rows below
  // go through the rebuild by a later version.
  MigrateWith(*db_, FirstEmbedded(2));
  Exec(*db_, "INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ana', 100)");
  // The ids leave a gap on purpose. Rows numbered anew while being copied would end at 3, not 7,
  // and the next id would be 4. One row has an end time and two have none, so NULL must survive
  // the copy too.
  Exec(*db_,
       "INSERT INTO `session` (`id`, `auth_token`, `created_at`, `ended_at`, `user_id`) VALUES "
       "(1, 'a', 10, 11, 1), (2, 'b', 20, NULL, 1), (7, 'c', 70, NULL, 1)");

  MigrateWith(*db_, Embedded());

  EXPECT_EQ(Query(*db_,
                  "SELECT `id`, `created_at`, `auth_token`, `ended_at`, `user_id` FROM "
                  "`session` ORDER BY `id`"),
            (Rows{{"1", "10", "a", "11", "1"},
                  {"2", "20", "b", "NULL", "1"},
                  {"7", "70", "c", "NULL", "1"}}));
  // The token may now be absent, and the next id continues above the copied ones.
  auto inserted = db_->Exec(
      "INSERT INTO `session` (`created_at`, `auth_token`, `user_id`) VALUES (80, NULL, 1)");
  ASSERT_TRUE(inserted) << inserted.error().Message();
  // The highest copied id is 7, so the counter must hand out 8.
  EXPECT_EQ(inserted->last_insert_id, 8);
  // A rebuild through a table of another name could leave that name in sqlite_sequence; the
  // pattern would find it, and just the final name may remain.
  EXPECT_EQ(Query(*db_, "SELECT name FROM sqlite_sequence WHERE name LIKE '%session%'"),
            (Rows{{"session"}}));
  // The no-op pragmas of the rebuild must not have leaked into the pool.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Query(*db_, "PRAGMA foreign_keys"), (Rows{{"1"}}));
  auto bad = db_->Exec("INSERT INTO `session` (`created_at`, `user_id`) VALUES (1, 99)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "FOREIGN KEY constraint failed");
}

// A file set whose version 11 breaks at its third statement.
std::vector<tolvane::EmbeddedFile> FilesWithBrokenVersion11() {
  // Static storage keeps the text valid after the function has returned the files that use it.
  static constexpr std::string_view kBroken =
      "-- +goose Up\n"
      "-- Add the power limit.\n"
      "ALTER TABLE `device_algorithm_combination_configuration` ADD COLUMN `power_limit` integer "
      "NULL;\n"
      "-- Add the fan speed.\n"
      "ALTER TABLE `device_algorithm_combination_configuration` ADD COLUMN `fan_speed` integer "
      "NULL;\n"
      "-- Names a table that does not exist.\n"
      "ALTER TABLE `process_devic` ADD COLUMN `power_limit` integer NULL;\n"
      "-- Never reached.\n"
      "ALTER TABLE `process_device` ADD COLUMN `fan_speed` integer NULL;\n"
      "\n"
      "-- +goose Down\n";
  auto files = Embedded();
  // Versions start at 1 without gaps, so index 10 holds version 11.
  files[10] = {"migrations/00011_power_limit_fan_speed.sql", kBroken};
  return files;
}

TEST_F(MigrateRunnerTest, FailingStatementRollsBackOnlyItsOwnFile) {
  LogCapture log;
  auto result = store::migrate::Up(*db_, FilesWithBrokenVersion11());
  ASSERT_FALSE(result);
  const tolvane::Error& err = result.error();
  // Each layer puts its own text in front: the file, the migration step, the statement, then
  // SQLite's reason. The quoted statement comes without the comment line that stands above it in
  // the file.
  EXPECT_EQ(err.Message(),
            "ERROR 00011_power_limit_fan_speed.sql: failed to run SQL migration: failed to execute "
            "SQL query \"ALTER TABLE `process_devic` ADD COLUMN `power_limit` integer NULL;\": no "
            "such table: process_devic");
  // The causes stay reachable: the statement's error, then the database's.
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_THAT(err.Cause()->Message(), ::testing::StartsWith("failed to execute SQL query"));
  ASSERT_NE(err.Cause()->Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Cause()->Message(), "no such table: process_devic");
  // The outermost error still gives SQLite's result code, so a caller need not walk down the
  // causes to get it.
  EXPECT_EQ(err.Code(), SQLITE_ERROR);

  // Each file is committed on its own, so versions 1 to 10 stay when 11 fails.
  EXPECT_EQ(VersionRows(*db_), AppliedUpTo(10));
  // The first two statements of version 11 had succeeded before the third failed. Finding neither
  // of their columns shows that the whole file was rolled back, not just the failing statement.
  std::vector<std::string> columns;
  for (const auto& row :
       Query(*db_, "PRAGMA table_info(`device_algorithm_combination_configuration`)")) {
    columns.push_back(row[1]);
  }
  EXPECT_THAT(columns, ::testing::Not(::testing::Contains("power_limit")));
  EXPECT_THAT(columns, ::testing::Not(::testing::Contains("fan_speed")));
  EXPECT_EQ(log.Lines().size(), 10u);  // one "OK" line per applied file, no closing line

  // The next start retries from version 11.
  MigrateWith(*db_, Embedded());
  // This works only because the rollback was complete: a column left over from the failed try
  // would make the same ADD COLUMN fail as a duplicate.
  EXPECT_EQ(VersionRows(*db_), AppliedUpTo(16));
}

TEST_F(MigrateRunnerTest, FailingCommitUndoesTheFile) {
  // A deferred foreign key is checked only at commit.
  static constexpr std::string_view kDeferred =
      "-- +goose Up\n"
      "-- Parent.\n"
      "CREATE TABLE `parent` (`id` integer NOT NULL PRIMARY KEY);\n"
      "-- Child with a deferred reference.\n"
      "CREATE TABLE `child` (`id` integer NOT NULL PRIMARY KEY, `parent_id` integer NOT NULL "
      "REFERENCES `parent` (`id`) DEFERRABLE INITIALLY DEFERRED);\n"
      "-- A row naming no parent.\n"
      "INSERT INTO `child` (`id`, `parent_id`) VALUES (1, 99);\n"
      "\n"
      "-- +goose Down\n";
  const std::vector<tolvane::EmbeddedFile> files = {{"migrations/00001_deferred.sql", kDeferred}};
  auto result = store::migrate::Up(*db_, files);
  ASSERT_FALSE(result);
  // The insert itself succeeds, so the message names the commit and quotes no statement.
  EXPECT_EQ(result.error().Message(),
            "ERROR 00001_deferred.sql: failed to run SQL migration: failed to commit transaction: "
            "FOREIGN KEY constraint failed");
  // The version table and its row for version 0 outlive the failure, because they are not part of
  // the file's transaction.
  EXPECT_EQ(VersionRows(*db_), AppliedUpTo(0));
  EXPECT_EQ(Query(*db_, "SELECT name FROM sqlite_master WHERE name IN ('parent', 'child')"),
            Rows{});
}

TEST_F(MigrateRunnerTest, UnusableFileSetsFailBeforeTheDatabaseIsTouched) {
  // Valid sections without statements, so a failure can come only from the file names.
  static constexpr std::string_view kEmpty = "-- +goose Up\n\n-- +goose Down\n";
  struct Case {
    std::string name;
    std::vector<tolvane::EmbeddedFile> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two files of one version",
       {{"migrations/00001_a.sql", kEmpty}, {"migrations/00001_b.sql", kEmpty}},
       "duplicate migration version 1: \"migrations/00001_a.sql\" and \"migrations/00001_b.sql\""},
      {"name without a version",
       {{"migrations/initial.sql", kEmpty}},
       "failed to read the version of migration file \"migrations/initial.sql\": the name must "
       "start with a version above 0 followed by \"_\""},
      {"version 0",
       {{"migrations/00000_zero.sql", kEmpty}},
       "failed to read the version of migration file \"migrations/00000_zero.sql\": the name must "
       "start with a version above 0 followed by \"_\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, which works because each must leave it empty.
    auto result = store::migrate::Up(*db_, c.files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
    // Not even the version table may exist, which shows that the names are checked before the
    // first write.
    EXPECT_EQ(Query(*db_, "SELECT name FROM sqlite_master"), Rows{});
  }
}

TEST_F(MigrateRunnerTest, UnparsableFileStopsTheRunBeforeAnyFileIsApplied) {
  static constexpr std::string_view kGood =
      "-- +goose Up\n-- Table a.\nCREATE TABLE `a` (`id` integer);\n\n-- +goose Down\n";
  // The CREATE TABLE lacks its closing semicolon, so the parser reaches the end of the up section
  // inside a statement.
  static constexpr std::string_view kBad =
      "-- +goose Up\n-- Unterminated.\nCREATE TABLE `b` (`id` integer)\n\n-- +goose Down\n";
  // The README has no version in its name either, but unlike "initial.sql" it does not end in
  // ".sql" and is passed over without an error.
  const std::vector<tolvane::EmbeddedFile> files = {
      {"migrations/00001_a.sql", kGood},
      {"migrations/00002_b.sql", kBad},
      {"migrations/README.md", "not a migration"},
  };
  auto result = store::migrate::Up(*db_, files);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "ERROR 00002_b.sql: failed to parse SQL migration file: up section: statement without "
            "a closing \";\": \"CREATE TABLE `b` (`id` integer)\"");
  // The version table has been set up by now, but file 1 is not applied although it is sound and
  // comes first: parsing covers the whole set before any file runs. A statement that fails while
  // running, by contrast, leaves earlier files in place.
  EXPECT_EQ(VersionRows(*db_), AppliedUpTo(0));
  EXPECT_EQ(Query(*db_, "SELECT name FROM sqlite_master WHERE name = 'a'"), Rows{});
}

TEST(MigrateDamagedFileTest, ForeignFileFailsAndKeepsItsBytes) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string text;
  for (int i = 0; i < 200; ++i) text += "this is a text file, not a database\n";
  // The length is given because the 16 byte header ends in a zero byte, at which a plain
  // conversion from the literal would stop.
  std::string header_then_garbage("SQLite format 3\0", 16);
  // Fixed bytes that look random: the first are 0, 131 and 11 (262 % 251). Every run therefore
  // tests the same 4112 byte file.
  for (int i = 0; i < 4096; ++i) header_then_garbage.push_back(static_cast<char>((i * 131) % 251));
  // A real database cut short after its first two pages.
  std::string truncated;
  {
    testing_support::TempDir dir;
    const std::string path = dir.File("tolvaned.db");
    {
      auto db = migrate_test::Open(path);
      ASSERT_NE(db, nullptr);
      MigrateWith(*db, Embedded());
    }  // closing the last connection folds the write-ahead log into the file
    truncated = ReadBytes(path).substr(0, 8192);
  }
  const std::vector<Case> cases = {{"text file", text},
                                   {"damaged header", header_then_garbage},
                                   {"truncated database", truncated}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string path = dir.File("tolvaned.db");
    {
      // The inner scope closes the stream, so all bytes are on disk before SQLite opens the file.
      std::ofstream out(path, std::ios::binary);
      out << c.bytes;
    }
    {
      // Either the open or the migration must refuse the file.
      auto db = store::sql::Database::Open(path);
      if (db) {
        auto result = store::migrate::UpEmbedded(**db);
        EXPECT_FALSE(result) << "a foreign file was migrated";
      }
    }
    // Read after the handle has gone out of scope, so that anything written on closing would be
    // noticed as well.
    EXPECT_EQ(ReadBytes(path), c.bytes);
    // The existence test must come first, since file_size throws for a missing file. An empty log
    // is accepted because it holds no changes.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal") &&
                 std::filesystem::file_size(path + "-wal") > 0)
        << "changes were left in the write-ahead log";
  }
}

}  // namespace
