// The connection pool's kept statements and the transactions that pin a
// connection to their thread.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/store_fixture.h"

namespace store::sql {
namespace {

using testing::ElementsAre;

class SqliteTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    db_.Exec("CREATE TABLE t (id integer PRIMARY KEY, v integer)");
    ClearLog();
  }

  std::vector<int64_t> Values(Executor& executor, int64_t above = -1) {
    std::vector<int64_t> out;
    auto read = executor.Query("SELECT v FROM t WHERE v > ? ORDER BY v", std::vector<Value>{above},
                               [&](const Row& row) -> Status {
                                 out.push_back(row.Int64(0));
                                 return {};
                               });
    EXPECT_TRUE(read.has_value()) << read.error().Message();
    return out;
  }

  void Insert(Executor& executor, int64_t v) {
    auto done = executor.Exec("INSERT INTO t (v) VALUES (?)", std::vector<Value>{v});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // Writes through a connection of its own, outside the pool.
  void InsertOutside(int64_t v) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    std::string text = fmt::format("INSERT INTO t (v) VALUES ({})", v);
    EXPECT_EQ(sqlite3_exec(other, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }

  Database& db() { return db_.Db(); }
};

TEST_F(SqliteTest, AKeptStatementIsReboundAndLetsGoOfItsSnapshot) {
  Insert(db(), 1);
  Insert(db(), 2);
  EXPECT_THAT(Values(db()), ElementsAre(1, 2));
  EXPECT_THAT(Values(db(), 1), ElementsAre(2));
  // A reused statement that kept its read open would not see these rows,
  // also when the reader stopped half-way.
  InsertOutside(3);
  EXPECT_THAT(Values(db()), ElementsAre(1, 2, 3));
  EXPECT_FALSE(db().Query("SELECT v FROM t WHERE v > ? ORDER BY v", std::vector<Value>{int64_t{0}},
                          [](const Row&) -> Status { return tolvane::Fail("enough"); }));
  InsertOutside(4);
  EXPECT_THAT(Values(db()), ElementsAre(1, 2, 3, 4));

  // The schema changing under a kept statement prepares it anew.
  db_.Exec("ALTER TABLE t ADD COLUMN w integer");
  std::vector<int> columns;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db().Query("SELECT * FROM t", {}, [&](const Row& row) -> Status {
      columns.push_back(row.Count());
      return {};
    }));
    if (i == 0) db_.Exec("ALTER TABLE t ADD COLUMN x integer");
  }
  EXPECT_EQ(columns.front(), 3);
  EXPECT_EQ(columns.back(), 4);
}

TEST_F(SqliteTest, TheSameTextRunsInsideItsOwnRowCallback) {
  Insert(db(), 1);
  Insert(db(), 2);
  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  // On the transaction's one connection the outer statement is still
  // stepping while the inner one runs.
  std::vector<std::string> pairs;
  ASSERT_TRUE(tx->Query("SELECT v FROM t WHERE v > ? ORDER BY v", std::vector<Value>{int64_t{0}},
                        [&](const Row& outer) -> Status {
                          int64_t v = outer.Int64(0);
                          for (int64_t inner : Values(*tx, v)) {
                            pairs.push_back(fmt::format("{}<{}", v, inner));
                          }
                          return {};
                        }));
  EXPECT_THAT(pairs, ElementsAre("1<2"));
  ASSERT_TRUE(tx->Commit());
}

TEST_F(SqliteTest, ManyDistinctTextsStillRun) {
  for (int i = 0; i < 1200; ++i) {
    int64_t got = -1;
    ASSERT_TRUE(db().Query(fmt::format("SELECT {} + ?", i), std::vector<Value>{int64_t{1}},
                           [&](const Row& row) -> Status {
                             got = row.Int64(0);
                             return {};
                           }));
    ASSERT_EQ(got, i + 1);
  }
}

TEST_F(SqliteTest, TextsOfOneLengthDifferingAnywhereKeepTheirOwnStatements) {
  // Long texts of equal length, each with its one different byte somewhere
  // else: a statement kept for one text must never serve another.
  constexpr size_t kLength = 600;
  for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, size_t{301}, size_t{550},
                    kLength - 20, kLength - 1}) {
    for (int round = 0; round < 2; ++round) {
      std::string literal(kLength, 'a');
      literal[at] = 'b';
      std::string got;
      ASSERT_TRUE(db().Query("SELECT '" + literal + "'", {}, [&](const Row& row) -> Status {
        got = row.Text(0);
        return {};
      }));
      ASSERT_EQ(got, literal) << "different byte at " << at << ", round " << round;
    }
  }
}

TEST_F(SqliteTest, HooksSetOrClearedLaterSeeExactlyTheStatementsInBetween) {
  std::vector<std::string> traced;
  std::vector<std::string> profiled;
  auto trace = [&](std::string_view sql, std::span<const Value>) { traced.emplace_back(sql); };
  auto profile = [&](std::string_view sql, const StatementCounters&) {
    profiled.emplace_back(sql);
  };
  db().SetTraceHook(nullptr);
  Insert(db(), 1);
  EXPECT_THAT(Values(db()), ElementsAre(1));

  db().SetTraceHook(trace);
  db().SetProfileHook(profile);
  Insert(db(), 2);
  EXPECT_THAT(Values(db(), 1), ElementsAre(2));
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx.has_value());
    Insert(*tx, 3);
    ASSERT_TRUE(tx->Commit());
  }
  db().SetTraceHook(nullptr);
  db().SetProfileHook(nullptr);
  Insert(db(), 4);
  EXPECT_THAT(Values(db(), 3), ElementsAre(4));

  const std::string insert = "INSERT INTO t (v) VALUES (?)";
  const std::string select = "SELECT v FROM t WHERE v > ? ORDER BY v";
  EXPECT_THAT(traced, ElementsAre(insert, select, "BEGIN IMMEDIATE", insert, "COMMIT"));
  EXPECT_THAT(profiled, ElementsAre(insert, select, insert));

  // A hook set on another thread reaches the statements this thread runs
  // after it.
  std::thread([&] { db().SetTraceHook(trace); }).join();
  traced.clear();
  EXPECT_THAT(Values(db(), 3), ElementsAre(4));
  EXPECT_THAT(traced, ElementsAre(select));
  db().SetTraceHook(nullptr);
}

TEST_F(SqliteTest, ATransactionCarriesEveryStatementOfItsThread) {
  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  // Written through the database, not the transaction: still inside it.
  Insert(db(), 1);
  EXPECT_THAT(Values(db()), ElementsAre(1));
  std::vector<int64_t> elsewhere;
  std::thread([&] { elsewhere = Values(db()); }).join();
  EXPECT_TRUE(elsewhere.empty()) << "another thread sees only what is committed";

  // A transaction begun meanwhile is a savepoint of this one.
  {
    auto inner = db().Begin();
    ASSERT_TRUE(inner.has_value());
    Insert(db(), 2);
    ASSERT_TRUE(inner->Rollback());
  }
  {
    auto inner = db().Begin(TxMode::kRead);
    ASSERT_TRUE(inner.has_value());
    Insert(db(), 3);
    ASSERT_TRUE(inner->Commit());
  }
  EXPECT_THAT(Values(db()), ElementsAre(1, 3));
  ASSERT_TRUE(tx->Rollback());
  EXPECT_TRUE(Values(db()).empty()) << "the outer rollback takes the released savepoint along";
  EXPECT_THAT(Texts(),
              testing::IsSupersetOf({"BEGIN IMMEDIATE", "SAVEPOINT tolvane_1",
                                     "ROLLBACK TO tolvane_1", "RELEASE tolvane_1", "ROLLBACK"}));

  // Once it ended, the thread's statements are on their own again.
  Insert(db(), 4);
  auto again = db().Begin();
  ASSERT_TRUE(again.has_value());
  Insert(*again, 5);
  ASSERT_TRUE(again->Commit());
  EXPECT_THAT(Values(db()), ElementsAre(4, 5));
}

TEST_F(SqliteTest, ASavepointLeftOpenIsUndoneAndOutlivesNothing) {
  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  auto inner = db().Begin();
  ASSERT_TRUE(inner.has_value());
  Insert(*inner, 1);
  ASSERT_TRUE(tx->Commit());
  // The savepoint ended with its transaction; it neither undoes the
  // committed row nor touches the connection, which is back in the pool.
  EXPECT_FALSE(inner->Commit());
  EXPECT_FALSE(inner->Query("SELECT 1", {}, nullptr));
  EXPECT_THAT(Values(db()), ElementsAre(1));
}

}  // namespace
}  // namespace store::sql
