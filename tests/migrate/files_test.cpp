// The migration files compiled into the program, and the reading of their
// statements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "daemon/store/migrate/migrate.h"
#include "tests/migrate/migrate_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using migrate_test::Embedded;
using migrate_test::Query;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A final newline adds no empty line, but blank lines inside the text are kept as "": "a\n\nb\n"
// gives "a", "", "b". The layout test relies on this to find the separator. Without a final
// newline the last line still counts, since eol is set to the end of the text, and empty text
// gives no lines.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    lines.emplace_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

// The list is exact and in path order, so a new migration file needs an entry here and a count in
// up_counts below.
TEST(MigrateFilesTest, SixteenFilesWithTheirNames) {
  std::vector<std::string> paths;
  for (const auto& f : Embedded()) paths.emplace_back(f.path);
  EXPECT_THAT(
      paths,
      ElementsAre(
          "migrations/00001_initial.sql", "migrations/00002_add_balance.sql",
          "migrations/00003_session_auth_token_null.sql", "migrations/00004_device_integrated.sql",
          "migrations/00005_benchmark_reset.sql",
          "migrations/00006_coin_algorithm_reading_index_coin_algorithm_id.sql",
          "migrations/00007_drop_index_coin_algorithm_reading.sql",
          "migrations/00008_add_index_coin_algorithm_reading_process_device_reading.sql",
          "migrations/00009_add_index_process_algorithm_combination_id_miner_version_id.sql",
          "migrations/00010_process_device_clocks.sql",
          "migrations/00011_power_limit_fan_speed.sql", "migrations/00012_currency_rate.sql",
          "migrations/00013_computer_add_ip_country.sql", "migrations/00014_history_summaries.sql",
          "migrations/00015_summary_changes.sql", "migrations/00016_miner_version_digest.sql"));
}

TEST(MigrateFilesTest, LayoutAndStatementCounts) {
  // Entry f belongs to the file at index f. The 50 of the first file are the 30 tables and 20
  // unique indexes counted in a later test.
  const std::vector<size_t> up_counts = {50, 1, 6, 1, 1, 1, 1, 2, 1, 4, 4, 3, 2, 37, 11, 1};
  const auto files = Embedded();
  ASSERT_EQ(files.size(), up_counts.size());
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(std::string(files[f].path));
    // The last line is thus a finished statement with no blank line after it.
    ASSERT_TRUE(files[f].data.ends_with(";\n"));
    const auto lines = Lines(files[f].data);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-- +goose Up");
    auto blank = std::find(lines.begin(), lines.end(), "");
    ASSERT_NE(blank, lines.end());
    // The single blank line separates the two sections, which lets its position serve as the end
    // of the up part below.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 1);
    ASSERT_NE(blank + 1, lines.end());
    EXPECT_EQ(*(blank + 1), "-- +goose Down");

    // Between the annotations: a comment line, then its statement on one
    // line, or a statement block (a trigger) over the lines between its two
    // annotations.
    size_t up_statements = 0;
    // Each round consumes one comment and the statement it belongs to. A failed ASSERT in here
    // leaves only the lambda, so the checks after the call still run. The count is a pointer so
    // that the down section can pass null and go uncounted.
    auto check_pairs = [&](auto begin, auto end, size_t* count) {
      for (auto it = begin; it != end;) {
        EXPECT_TRUE(it->starts_with("-- ") && !it->starts_with("-- +goose")) << *it;
        ++it;
        ASSERT_NE(it, end);
        // A block counts as one statement however many semicolons it holds. The distance check
        // demands at least one line between the annotations, which also makes the look at the line
        // before the end meaningful.
        if (*it == "-- +goose StatementBegin") {
          auto block_end = std::find(it, end, "-- +goose StatementEnd");
          ASSERT_NE(block_end, end);
          ASSERT_GT(block_end - it, 1);
          EXPECT_TRUE((block_end - 1)->ends_with(";")) << *(block_end - 1);
          it = block_end + 1;
        } else {
          // Exactly one semicolon, at the end, rules out two statements sharing a line. A
          // semicolon inside a quoted value would fail here too, although the parser accepts it.
          EXPECT_TRUE(!it->starts_with("--") && it->ends_with(";") &&
                      std::count(it->begin(), it->end(), ';') == 1)
              << *it;
          ++it;
        }
        if (count != nullptr) ++*count;
      }
    };
    // The up range skips the first annotation and stops before the blank line; the down range
    // starts after the blank line and the second annotation.
    check_pairs(lines.begin() + 1, blank, &up_statements);
    check_pairs(blank + 2, lines.end(), nullptr);
    EXPECT_EQ(up_statements, up_counts[f]);

    // The parser must arrive at the same number as the line-based count above, so the two ways of
    // reading a file check each other. For the down section it is enough that something is there.
    auto sections = store::migrate::ParseFile(files[f].data);
    ASSERT_TRUE(sections) << sections.error().Message();
    EXPECT_EQ(sections->up.size(), up_counts[f]);
    EXPECT_FALSE(sections->down.empty());
  }
}

TEST(MigrateFilesTest, InitialFileCreatesTablesAlphabeticallyEachWithItsUniqueIndexes) {
  auto sections = store::migrate::ParseFile(Embedded()[0].data);
  ASSERT_TRUE(sections);
  // regex_match has to cover the whole statement, and the dot does not match a line break, so a
  // CREATE statement spread over lines would be reported as unexpected. The captured group is the
  // table name in both patterns.
  const std::regex table("^CREATE TABLE `([a-z_]+)` \\(.*\\);$");
  const std::regex index("^CREATE UNIQUE INDEX `[a-z_]+` ON `([a-z_]+)` \\(.*\\);$");
  std::vector<std::string> tables;
  size_t indexes = 0;
  for (const std::string& statement : sections->up) {
    std::smatch m;
    if (std::regex_match(statement, m, table)) {
      tables.push_back(m[1]);
    } else if (std::regex_match(statement, m, index)) {
      ++indexes;
      ASSERT_FALSE(tables.empty());
      // Comparing with the most recent table enforces the grouping: an index must come after its
      // own table and before the next one.
      EXPECT_EQ(m[1], tables.back()) << statement;
    } else {
      ADD_FAILURE() << "unexpected statement: " << statement;
    }
  }
  EXPECT_EQ(tables.size(), 30u);
  EXPECT_EQ(indexes, 20u);
  EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end()));
  // The first file must not create these tables.
  for (const char* later : {"balance", "benchmark_reset", "currency", "currency_rate"}) {
    EXPECT_THAT(tables, ::testing::Not(::testing::Contains(later)));
  }
}

TEST(MigrateFilesTest, DownSectionsUndoEveryVersion) {
  testing_support::TempDir dir;
  auto db = migrate_test::Open(dir.File("tolvaned.db"));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(store::migrate::UpEmbedded(*db));
  // Rows in the rebuilt session table must survive the way back too.
  migrate_test::Exec(*db, "INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'a', 0)");
  migrate_test::Exec(*db, "INSERT INTO `session` (`created_at`, `user_id`) VALUES (1, 1)");

  auto files = Embedded();
  // The newest version is undone first, because each down section expects the schema as its own up
  // section left it.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    SCOPED_TRACE(std::string(it->path));
    auto sections = store::migrate::ParseFile(it->data);
    ASSERT_TRUE(sections);
    // Each file gets its own transaction, so its down statements take effect together before the
    // next older file is handled.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    for (const std::string& statement : sections->down) {
      auto r = tx->Exec(statement);
      ASSERT_TRUE(r) << statement << ": " << r.error().Message();
    }
    ASSERT_TRUE(tx->Commit());
  }
  // SQLite creates sqlite_sequence itself for AUTOINCREMENT and does not let it be dropped, and
  // goose_db_version keeps the version records. Anything else in this list is something a down
  // section forgot.
  EXPECT_EQ(Query(*db, "SELECT name FROM sqlite_master ORDER BY name"),
            (migrate_test::Rows{{"goose_db_version"}, {"sqlite_sequence"}}));
}

// A non-empty error makes it a failure case, and up and down are then not looked at.
struct ParseCase {
  std::string name;
  std::string content;
  std::vector<std::string> up;  // expected when `error` is empty
  std::vector<std::string> down;
  std::string error;  // expected error text
};

TEST(MigrateParseTest, SplitsSectionsIntoStatements) {
  // Several cases work as pairs. "SELECT 5; SELECT 6;" inside a statement block stays one
  // statement, while two statements on a plain line are split. In the case with quotes and
  // comments only two semicolons end a statement; the others sit in quotes, brackets or comments.
  // A comment after the closing semicolon is dropped, but one within a statement stays in its
  // text.
  const std::vector<ParseCase> cases = {
      {"comments and blank lines are skipped",
       "-- +goose Up\n-- first\nCREATE TABLE `a` (`id` integer);\n\n  -- indented\n"
       "CREATE TABLE `b` (`id` integer);\n\n-- +goose Down\n-- drop\nDROP TABLE `b`;\n",
       {"CREATE TABLE `a` (`id` integer);", "CREATE TABLE `b` (`id` integer);"},
       {"DROP TABLE `b`;"},
       ""},
      {"CRLF line ends",
       "-- +goose Up\r\n-- c\r\nSELECT 1;\r\n\r\n-- +goose Down\r\nSELECT 2;\r\n",
       {"SELECT 1;"},
       {"SELECT 2;"},
       ""},
      {"no down section", "-- +goose Up\nSELECT 1;\n", {"SELECT 1;"}, {}, ""},
      {"comments before the up annotation",
       "-- about this file\n\n-- +goose Up\nSELECT 1;\n",
       {"SELECT 1;"},
       {},
       ""},
      {"a statement over two lines stays one",
       "-- +goose Up\nCREATE TABLE `a` (\n  `id` integer);\n",
       {"CREATE TABLE `a` (\n  `id` integer);"},
       {},
       ""},
      {"two statements on one line are two",
       "-- +goose Up\nSELECT 1; SELECT 2;\n",
       {"SELECT 1;", "SELECT 2;"},
       {},
       ""},
      {"semicolons inside quotes and comments",
       "-- +goose Up\nINSERT INTO `a;b` VALUES ('x;y', 'it''s;', \"c;d\", [e;f]); -- tail; note\n"
       "SELECT /* a; b */ 1;\n",
       {"INSERT INTO `a;b` VALUES ('x;y', 'it''s;', \"c;d\", [e;f]);", "SELECT /* a; b */ 1;"},
       {},
       ""},
      {"missing up annotation",
       "SELECT 1;\n",
       {},
       {},
       "statement before the \"-- +goose Up\" annotation: \"SELECT 1;\""},
      {"empty file", "", {}, {}, "missing \"-- +goose Up\" annotation"},
      {"down before up",
       "-- +goose Down\nSELECT 1;\n-- +goose Up\n",
       {},
       {},
       "\"-- +goose Down\" annotation before \"-- +goose Up\""},
      {"two up annotations",
       "-- +goose Up\n-- +goose Up\n",
       {},
       {},
       "more than one \"-- +goose Up\" annotation"},
      {"unknown annotation",
       "-- +goose Up\n-- +goose NO TRANSACTION\nSELECT 1;\n",
       {},
       {},
       "unsupported annotation \"-- +goose NO TRANSACTION\""},
      {"a statement block stays one statement, semicolons and all",
       "-- +goose Up\nSELECT 1;\n-- +goose StatementBegin\nCREATE TRIGGER `t` AFTER INSERT ON `a` "
       "BEGIN\n  SELECT 2;\n  SELECT 3;\nEND;\n-- +goose StatementEnd\nSELECT 4;\n\n"
       "-- +goose Down\n-- +goose StatementBegin\nSELECT 5; SELECT 6;\n-- +goose StatementEnd\n",
       {"SELECT 1;", "CREATE TRIGGER `t` AFTER INSERT ON `a` BEGIN\n  SELECT 2;\n  SELECT 3;\nEND;",
        "SELECT 4;"},
       {"SELECT 5; SELECT 6;"},
       ""},
      {"a block that never ends",
       "-- +goose Up\n-- +goose StatementBegin\nSELECT 1;\n",
       {},
       {},
       "\"-- +goose StatementBegin\" without its \"-- +goose StatementEnd\""},
      {"the end of a block that never began",
       "-- +goose Up\nSELECT 1;\n-- +goose StatementEnd\n",
       {},
       {},
       "unsupported annotation \"-- +goose StatementEnd\""},
      {"a section annotation inside a block",
       "-- +goose Up\n-- +goose StatementBegin\nSELECT 1;\n-- +goose Down\n",
       {},
       {},
       "annotation \"-- +goose Down\" inside a statement block"},
      {"an empty block",
       "-- +goose Up\n-- +goose StatementBegin\n-- +goose StatementEnd\n",
       {},
       {},
       "up section: empty statement block"},
      {"statement without its semicolon",
       "-- +goose Up\nSELECT 1\n\n-- +goose Down\n",
       {},
       {},
       "up section: statement without a closing \";\": \"SELECT 1\""},
      {"unterminated quote",
       "-- +goose Up\nSELECT 'a;\n",
       {},
       {},
       "up section: unterminated quote in statement \"SELECT 'a;\""},
      {"broken down section",
       "-- +goose Up\nSELECT 1;\n-- +goose Down\nDROP TABLE `a`\n",
       {},
       {},
       "down section: statement without a closing \";\": \"DROP TABLE `a`\""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sections = store::migrate::ParseFile(c.content);
    if (!c.error.empty()) {
      ASSERT_FALSE(sections);
      // The whole text is compared, including the "up section: " or "down section: " prefix that
      // says where the problem lies, so rewording a parser message means changing it here.
      EXPECT_EQ(sections.error().Message(), c.error);
      // A failed result holds no sections, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(sections) << sections.error().Message();
    EXPECT_THAT(sections->up, ElementsAreArray(c.up));
    EXPECT_THAT(sections->down, ElementsAreArray(c.down));
  }
}

}  // namespace
