// The integrity rules that the migrated schema enforces by itself: unique
// indexes, foreign keys, NOT NULL, AUTOINCREMENT, and NULL in columns added
// after a row was written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/store/migrate/migrate.h"
#include "tests/migrate/migrate_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using migrate_test::Exec;
using migrate_test::Query;
using migrate_test::Rows;

// Parents stand before children here, because each foreign key is checked as its row is inserted:
// `coin` and `algorithm` come before `coin_algorithm`, and `reading` before `process`. The ids are
// written out so that later statements can refer to row 1. Both the rules test and the
// added-columns test run this list, the latter on a much earlier schema, so a statement may name
// only columns that already exist there.
constexpr const char* kSeed[] = {
    "INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ana', 0)",
    "INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 0, 1)",
    "INSERT INTO `coin` (`id`, `name`) VALUES (1, 'BTC'), (2, 'ETH')",
    "INSERT INTO `algorithm` (`id`, `name`) VALUES (1, 'sha256')",
    "INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (1, 1, 1), (2, 2, 1)",
    "INSERT INTO `algorithm_combination` (`id`) VALUES (1)",
    "INSERT INTO `miner` (`id`, `name`, `updated_at`) VALUES (1, 'rigel', 0)",
    "INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, "
    "`download_url`, `download_size`, `miner_id`) VALUES (1, '1.0', 0, '', 'https://a', 1, 1)",
    "INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'gpu')",
    "INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd')",
    "INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`) VALUES (1, 'card', "
    "1, 1, 1)",
    "INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 0, 1)",
    "INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, "
    "`reading_id`) VALUES (1, 0, 1, 1, 1)",
    "INSERT INTO `pool` (`id`, `host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, "
    "`password`, `computer_id`, `coin_algorithm_id`) VALUES (1, 'eu.pool', 0, 1, 2, 'w', 'k', 'p', "
    "1, 1)",
    "INSERT INTO `currency` (`id`, `name`) VALUES (1, 'usd')",
};

// Gives each test its own freshly migrated database in its own directory. The seed rows are left
// out, so a test that needs them has to run kSeed itself.
class MigrateSchemaRulesTest : public ::testing::Test {
 protected:
  // A failed ASSERT_ in SetUp makes GoogleTest skip the test body, so the tests can dereference
  // db_ without checking it again.
  void SetUp() override {
    db_ = migrate_test::Open(dir_.File("tolvaned.db"));
    ASSERT_NE(db_, nullptr);
    auto migrated = store::migrate::UpEmbedded(*db_);
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }

  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // database before the directory that holds its file.
  testing_support::TempDir dir_;
  std::shared_ptr<store::sql::Database> db_;
};

// The case table fills these members by position, so their order matters. An empty `first` in a
// uniqueness case means that the row it collides with comes from kSeed.
struct WriteCase {
  std::string name;
  std::string first;   // run before, must succeed; may be empty
  std::string second;  // the write under test
  std::string error;   // its exact error; empty when it must succeed
};

// Each uniqueness case repeats the key columns and, where the table has others, often changes
// those. The seeded pool has ports 1 and 2 and the repeated one 3 and 4, yet it is refused, which
// shows that the ports are not part of the key.
TEST_F(MigrateSchemaRulesTest, UniqueIndexesForeignKeysAndNotNull) {
  // Ends at VALUES so that a case appends only its tuple of position, combination and coin
  // algorithm. (0, 1, 1) followed by (1, 1, 1) differs in position alone and must fail; (0, 1, 1)
  // followed by (0, 1, 2) must pass.
  const std::string ace =
      "INSERT INTO `algorithm_combination_element` (`order`, `algorithm_combination_id`, "
      "`coin_algorithm_id`) VALUES ";
  const std::string pool =
      "INSERT INTO `pool` (`host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, "
      "`password`, `computer_id`, `coin_algorithm_id`) VALUES ";
  // Names no id, so the same text can serve as both the first and the second write: each run asks
  // for a new id, and only the pair of device and combination can collide.
  const std::string dacc =
      "INSERT INTO `device_algorithm_combination_configuration` (`device_id`, "
      "`algorithm_combination_id`) VALUES (1, 1)";
  const std::string dacmc =
      "INSERT INTO `device_algorithm_combination_miner_configuration` (`device_id`, "
      "`algorithm_combination_id`, `miner_id`) VALUES (1, 1, 1)";
  // Repeats the miner version and combination of the seeded process. Run twice, it leaves three
  // processes sharing both, which the schema must allow.
  const std::string process =
      "INSERT INTO `process` (`created_at`, `miner_version_id`, `algorithm_combination_id`, "
      "`reading_id`) VALUES (5, 1, 1, 1)";
  // SQLite names neither table nor column in this message, so one text fits each such case. For
  // the failure to be conclusive, a case must have a single bad reference; it uses 99, an id that
  // no seed has.
  const std::string fk = "FOREIGN KEY constraint failed";

  // SQLite lists the columns of a unique index in index order, so the exact texts also pin that
  // order. The pool message says computer_id, coin_algorithm_id, host, although the INSERT names
  // host first.
  const std::vector<WriteCase> cases = {
      // A name exists once in every catalogue table.
      {"coin name", "INSERT INTO `coin` (`name`) VALUES ('XMR')",
       "INSERT INTO `coin` (`name`) VALUES ('XMR')", "UNIQUE constraint failed: coin.name"},
      {"algorithm name", "INSERT INTO `algorithm` (`name`) VALUES ('x')",
       "INSERT INTO `algorithm` (`name`) VALUES ('x')", "UNIQUE constraint failed: algorithm.name"},
      {"bus name", "INSERT INTO `bus` (`name`) VALUES ('pci')",
       "INSERT INTO `bus` (`name`) VALUES ('pci')", "UNIQUE constraint failed: bus.name"},
      {"currency name", "", "INSERT INTO `currency` (`name`) VALUES ('usd')",
       "UNIQUE constraint failed: currency.name"},
      {"device type name", "", "INSERT INTO `device_type` (`name`) VALUES ('gpu')",
       "UNIQUE constraint failed: device_type.name"},
      {"miner name", "", "INSERT INTO `miner` (`name`, `updated_at`) VALUES ('rigel', 9)",
       "UNIQUE constraint failed: miner.name"},
      {"vendor name", "", "INSERT INTO `vendor` (`name`) VALUES ('amd')",
       "UNIQUE constraint failed: vendor.name"},
      {"user name", "", "INSERT INTO `user` (`username`, `created_at`) VALUES ('ana', 9)",
       "UNIQUE constraint failed: user.username"},
      // A combination holds a coin algorithm once, whatever its position.
      {"element repeated at another position", ace + "(0, 1, 1)", ace + "(1, 1, 1)",
       "UNIQUE constraint failed: algorithm_combination_element.algorithm_combination_id, "
       "algorithm_combination_element.coin_algorithm_id"},
      {"two elements at one position", ace + "(0, 1, 1)", ace + "(0, 1, 2)", ""},
      {"pool repeated with other ports and login", "",
       pool + "('eu.pool', 9, 3, 4, 'w2', 'k2', 'p2', 1, 1)",
       "UNIQUE constraint failed: pool.computer_id, pool.coin_algorithm_id, pool.host"},
      {"pool on another host", "", pool + "('us.pool', 0, 1, 2, 'w', 'k', 'p', 1, 1)", ""},
      {"coin algorithm repeated", "",
       "INSERT INTO `coin_algorithm` (`coin_id`, `algorithm_id`) VALUES (1, 1)",
       "UNIQUE constraint failed: coin_algorithm.coin_id, coin_algorithm.algorithm_id"},
      {"network card repeated",
       "INSERT INTO `network_card` (`created_at`, `mac_address`, `computer_id`) VALUES (0, 'aa', "
       "1)",
       "INSERT INTO `network_card` (`created_at`, `mac_address`, `computer_id`) VALUES (5, 'aa', "
       "1)",
       "UNIQUE constraint failed: network_card.computer_id, network_card.mac_address"},
      {"miner version repeated", "",
       "INSERT INTO `miner_version` (`version`, `published_at`, `description`, `download_url`, "
       "`download_size`, `miner_id`) VALUES ('1.0', 5, 'x', 'https://b', 2, 1)",
       "UNIQUE constraint failed: miner_version.miner_id, miner_version.version"},
      {"process device repeated",
       "INSERT INTO `process_device` (`process_id`, `device_id`) VALUES (1, 1)",
       "INSERT INTO `process_device` (`process_id`, `device_id`, `power_limit`) VALUES (1, 1, 90)",
       "UNIQUE constraint failed: process_device.process_id, process_device.device_id"},
      {"process pool repeated",
       "INSERT INTO `process_pool` (`process_id`, `pool_id`) VALUES (1, 1)",
       "INSERT INTO `process_pool` (`process_id`, `pool_id`) VALUES (1, 1)",
       "UNIQUE constraint failed: process_pool.process_id, process_pool.pool_id"},
      {"device family repeated",
       "INSERT INTO `device_family` (`device_type_id`, `vendor_id`) VALUES (1, 1)",
       "INSERT INTO `device_family` (`device_type_id`, `vendor_id`) VALUES (1, 1)",
       "UNIQUE constraint failed: device_family.device_type_id, device_family.vendor_id"},
      {"combination setting repeated", dacc, dacc,
       "UNIQUE constraint failed: device_algorithm_combination_configuration.device_id, "
       "device_algorithm_combination_configuration.algorithm_combination_id"},
      {"miner exclusion repeated", dacmc, dacmc,
       "UNIQUE constraint failed: device_algorithm_combination_miner_configuration.device_id, "
       "device_algorithm_combination_miner_configuration.algorithm_combination_id, "
       "device_algorithm_combination_miner_configuration.miner_id"},
      {"device configuration twice", "INSERT INTO `device_configuration` (`device_id`) VALUES (1)",
       "INSERT INTO `device_configuration` (`disabled`, `device_id`) VALUES (1, 1)", ""},
      {"processes sharing combination and miner version", process, process, ""},
      // A reference to a missing row fails, in first and in later tables.
      {"device of a missing type", "",
       "INSERT INTO `device` (`name`, `computer_id`, `type_id`, `vendor_id`) VALUES ('x', 1, 99, "
       "1)",
       fk},
      {"element of a missing coin algorithm", "", ace + "(0, 1, 99)", fk},
      {"hash rate of a missing process-device reading", "",
       "INSERT INTO `coin_algorithm_reading` (`hashrate`, `process_device_reading_id`, "
       "`coin_algorithm_id`) VALUES (1, 99, 1)",
       fk},
      {"session of a missing user", "",
       "INSERT INTO `session` (`created_at`, `auth_token`, `user_id`) VALUES (0, 't', 99)", fk},
      {"balance of a missing user", "",
       "INSERT INTO `balance` (`total`, `withdrawable`, `updated_at`, `user_id`) VALUES (1, 1, 0, "
       "99)",
       fk},
      {"benchmark reset of a missing reading", "",
       "INSERT INTO `benchmark_reset` (`reading_id`) VALUES (99)", fk},
      {"rate of a missing currency", "",
       "INSERT INTO `currency_rate` (`rate`, `updated_at`, `currency_id`) VALUES (1.5, 0, 99)", fk},
      // NOT NULL stays a plain database failure.
      {"coin without a name", "", "INSERT INTO `coin` (`id`) VALUES (50)",
       "NOT NULL constraint failed: coin.name"},
      {"computer without an owner", "", "INSERT INTO `computer` (`created_at`) VALUES (0)",
       "NOT NULL constraint failed: computer.user_id"},
  };

  // Written outside the transactions below, so the seeds outlive each rollback and every case
  // starts from the same rows.
  for (const char* seed : kSeed) Exec(*db_, seed);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a transaction that is rolled back, so the cases do
    // not see each other's rows.
    auto tx = db_->Begin();
    // An ASSERT_ that fails in this loop leaves the whole test, so the cases after it do not run;
    // the trace above tells which case it was.
    ASSERT_TRUE(tx) << tx.error().Message();
    // Runs on the transaction and not on db_, so that the second write sees this row and the
    // rollback removes it.
    if (!c.first.empty()) Exec(*tx, c.first);
    auto r = tx->Exec(c.second);
    if (c.error.empty()) {
      // EXPECT_ lets the loop go on to the rollback. The streamed message is evaluated only when
      // the check fails, so error() is not called on a successful result.
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Has to be an ASSERT_, since the next line reads an error that exists only if the write
      // failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // By default a constraint failure in SQLite undoes just the failing statement and leaves the
    // transaction open, so there is still one to roll back after a refused write.
    ASSERT_TRUE(tx->Rollback());
  }
}

// The ids run 203 (given), 204, then 205 after 204 was deleted. The last step tells AUTOINCREMENT
// from a plain integer key, which would take the highest remaining id, 203, plus one and hand out
// 204 again.
TEST_F(MigrateSchemaRulesTest, IdsContinueAboveAnExplicitId) {
  auto first = db_->Exec("INSERT INTO `bus` (`id`, `name`) VALUES (203, 'pci')");
  ASSERT_TRUE(first);
  auto next = db_->Exec("INSERT INTO `bus` (`name`) VALUES ('cpu')");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->last_insert_id, 204);
  // AUTOINCREMENT never reuses an id, even after the highest row is gone.
  Exec(*db_, "DELETE FROM `bus` WHERE `id` = 204");
  auto again = db_->Exec("INSERT INTO `bus` (`name`) VALUES ('usb')");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last_insert_id, 205);
}

// Does not use the fixture, because that has already run every migration in SetUp, and here the
// rows must be written between an early schema and the final one.
TEST(MigrateAddedColumnsTest, RowsWrittenBeforeAColumnWasAddedReadNull) {
  testing_support::TempDir dir;
  auto db = migrate_test::Open(dir.File("tolvaned.db"));
  ASSERT_NE(db, nullptr);
  // Stops early so that the rows below are stored before the columns read at the end are added.
  auto early = store::migrate::Up(*db, migrate_test::FirstEmbedded(3));
  ASSERT_TRUE(early) << early.error().Message();
  for (const char* seed : kSeed) {
    // Looks for the table name with its backquotes. A seed for another table that is created after
    // the early schema would need to be skipped in the same way.
    if (std::string_view(seed).find("`currency`") != std::string_view::npos)
      continue;  // version 12
    Exec(*db, seed);
  }
  // Kept out of kSeed because the rules test inserts the same process and device pair as a first
  // write that must succeed; a seeded copy would make it fail. The same holds for the
  // configuration row below.
  Exec(*db, "INSERT INTO `process_device` (`id`, `process_id`, `device_id`) VALUES (1, 1, 1)");
  Exec(*db,
       "INSERT INTO `device_algorithm_combination_configuration` (`id`, `disabled`, `device_id`, "
       "`algorithm_combination_id`) VALUES (1, 0, 1, 1)");

  // Continues on a database that already holds rows, so this also shows that the later migrations
  // run over existing data and keep it.
  auto rest = store::migrate::UpEmbedded(*db);
  ASSERT_TRUE(rest) << rest.error().Message();

  // Query gives values as text, with NULL as the word "NULL". The parentheses around Rows are
  // needed because the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(Query(*db, "SELECT `name`, `integrated` FROM `device`"), (Rows{{"card", "NULL"}}));
  // created_at was stored as 0 and reads "0", so the result keeps a written zero apart from a
  // column that had no value.
  EXPECT_EQ(
      Query(*db, "SELECT `created_at`, `ip_country`, `ip_country_updated_at` FROM `computer`"),
      (Rows{{"0", "NULL", "NULL"}}));
  EXPECT_EQ(Query(*db,
                  "SELECT `core_clock_locked`, `memory_clock_locked`, `core_clock_vf_offset`, "
                  "`memory_clock_vf_offset`, `power_limit`, `fan_speed` FROM `process_device`"),
            (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
  // `disabled` was written as 0 before the later migrations and must come through unchanged beside
  // the two NULLs.
  EXPECT_EQ(Query(*db,
                  "SELECT `disabled`, `power_limit`, `fan_speed` FROM "
                  "`device_algorithm_combination_configuration`"),
            (Rows{{"0", "NULL", "NULL"}}));
}

}  // namespace
