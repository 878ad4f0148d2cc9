// Update builders: the statements of an update of one row and its read-back
// in one transaction, set and clear in column order, missing rows and ids,
// constraint failures, and the logout's update of many sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "daemon/store/core/seal.h"
#include "tests/support/record_text.h"
#include "tests/support/store_fixture.h"

namespace store {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ArgsText;
using testing_support::Render;
using testing_support::WriteLockFree;


// Gives each test the same small set of rows and an empty statement log. Tests compare the log as
// a whole, so helpers that read on the side clear it again or run outside it.
class UpdateTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    // Rows come after the rows they refer to, and the ids are fixed so that tests can name them:
    // coin 5 and algorithm 7 meet in coin_algorithm 9. Pools 1 and 2 differ only in id and host,
    // which lets a changed host collide. Session 1 has ended, while 2 (user 1) and 3 (user 2) are
    // active.
    db_.Exec(
        R"(INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1), (2, 'bob', 1);
INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 1, 1);
INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'gpu');
INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd');
INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`, `uuid`, `memory_size`) VALUES (1, 'g', 1, 1, 1, 'U1', 100);
INSERT INTO `coin` (`id`, `name`) VALUES (5, 'c5');
INSERT INTO `algorithm` (`id`, `name`) VALUES (7, 'a7');
INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (9, 5, 7);
INSERT INTO `algorithm_combination` (`id`) VALUES (1);
INSERT INTO `miner` (`id`, `name`, `updated_at`) VALUES (1, 'xmrig', 1), (2, 'rigel', 1);
INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, `download_url`, `download_size`, `miner_id`) VALUES (1, '1', 0, '', '', 0, 1);
INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 1, 1);
INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, `reading_id`) VALUES (10, 1, 1, 1, 1);
INSERT INTO `pool` (`id`, `host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, `password`, `computer_id`, `coin_algorithm_id`) VALUES (1, 'h1', 1, 1, 1, 'w', 'w', 'p', 1, 9), (2, 'h2', 1, 1, 1, 'w', 'w', 'p', 1, 9);
INSERT INTO `device_algorithm_combination_configuration` (`id`, `device_id`, `algorithm_combination_id`, `disabled`, `core_clock_locked`, `memory_clock_locked`, `core_clock_vf_offset`, `memory_clock_vf_offset`, `power_limit`, `fan_speed`) VALUES (1, 1, 1, 1, 1000, 2000, 10, 20, 150, 60);
INSERT INTO `device_algorithm_combination_miner_configuration` (`id`, `device_id`, `algorithm_combination_id`, `miner_id`) VALUES (1, 1, 1, 1);
INSERT INTO `device_configuration` (`id`, `device_id`) VALUES (1, 1);
INSERT INTO `balance` (`id`, `total`, `withdrawable`, `updated_at`, `user_id`) VALUES (1, 1, 0.5, 1, 1);
INSERT INTO `coin_algorithm_profitability` (`id`, `profitability`, `updated_at`, `coin_algorithm_id`) VALUES (1, 0.1, 1, 9);
INSERT INTO `session` (`id`, `created_at`, `auth_token`, `ended_at`, `user_id`) VALUES (1, 1, 't1', 5, 1), (2, 2, 't2', NULL, 1), (3, 3, 't3', NULL, 2);
)");
    ClearLog();
  }

  // Reads one row through the client and then empties the log, so that the log starts with what
  // the test does next. Take a copy of the log before calling this, or the statements to be
  // checked are gone. It throws on failure because the ASSERT macros only work in functions that
  // return void.
  template <class R>
  std::shared_ptr<R> Load(int64_t id) {
    auto record = EntityClient<R>(client_.config).Query().Where(FieldEQ<R>("id", id)).First();
    if (!record) throw std::runtime_error(record.error().Message());
    ClearLog();
    return *record;
  }

  bool LockFree() { return WriteLockFree(db_.Path()); }

  // Rows of a statement run outside the log, cells joined by "|".
  std::vector<std::string> Rows(const std::string& query) {
    return testing_support::FileRows(db_.Path(), query);
  }

  // One save: BEGIN IMMEDIATE, `update`, the read-back and COMMIT, or, with
  // nothing to update, a plain BEGIN that never asks for the write lock; the
  // record returned equals the row as stored, and the write lock is free
  // again.
  template <class R>
  std::shared_ptr<R> ExpectSaved(Result<std::shared_ptr<R>> updated, const std::string& update) {
    if (!updated) throw std::runtime_error(updated.error().Message());
    // Copied first, since the Load further down clears the log.
    std::vector<std::string> texts = Texts();
    std::vector<std::string> expected = {update.empty() ? "BEGIN" : "BEGIN IMMEDIATE"};
    if (!update.empty()) expected.push_back(update);
    expected.push_back("SELECT");
    expected.push_back("COMMIT");
    // The read-back is the last but one statement: index 2 of 4 with an update, index 1 of 3
    // without. Its start and end are checked here, then it is cut down to "SELECT" so that the
    // lists can be compared without spelling out the columns. If the count is off, this is skipped
    // and the comparison below shows the whole log.
    if (texts.size() == expected.size()) {
      std::string& select = texts[expected.size() - 2];
      EXPECT_THAT(select, StartsWith(fmt::format("SELECT `{}`.`id`, ", Entity<R>::Table)));
      EXPECT_THAT(select, testing::EndsWith(" WHERE `id` = ?"));
      select = "SELECT";
    }
    EXPECT_EQ(texts, expected);
    // Compares the complete record with a fresh read, so a result put together from the values
    // set, and not from the stored row, would be noticed as soon as the two differ.
    EXPECT_EQ(Render(*updated.value()), Render(*Load<R>(updated.value()->ID)));
    // The returned record must carry the database handle, as a record without one cannot be
    // updated.
    EXPECT_EQ(updated.value()->config.db, client_.config.db);
    EXPECT_TRUE(LockFree());
    ClearLog();
    return *updated;
  }
};

TEST_F(UpdateTest, ProcessLifecycleWritesColumnsInColumnOrderAndReadsTheRowBack) {
  auto process = Load<Process>(10);
  // The exit code is set first but written second: the SET list follows the order of the table's
  // columns, not of the calls. The value 3221225477 is above 2147483647, so a cut to a signed
  // 32-bit integer on the way in or out would show.
  auto exited = process->Update().SetExitCode(3221225477).SetExitedAt(2000).SetDeadAt(2001).Save();
  // Taken before ExpectSaved, which empties the log. Entry 0 is the BEGIN, 1 the update, 2 the
  // read-back and 3 the COMMIT.
  auto log = Statements();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].text,
            "UPDATE `process` SET `exited_at` = ?, `exit_code` = ?, `dead_at` = ? WHERE `id` = ?");
  // The id is bound last because its question mark stands in the WHERE clause, after those of the
  // SET list.
  EXPECT_EQ(ArgsText(log[1].args), "[2000, 3221225477, 2001, 10]");
  EXPECT_EQ(log[2].text,
            "SELECT `process`.`id`, `process`.`pid`, `process`.`miner_version_id`, "
            "`process`.`algorithm_combination_id`, `process`.`reading_id`, `process`.`created_at`, "
            "`process`.`started_at`, `process`.`start_error_code`, `process`.`running_at`, "
            "`process`.`stopped_at`, `process`.`exited_at`, `process`.`exit_code`, "
            "`process`.`dead_at` FROM `process` WHERE `id` = ?");
  EXPECT_EQ(ArgsText(log[2].args), "[10]");
  // The update's text was compared above, so handing it back in leaves ExpectSaved to check the
  // statements around it and the record.
  auto stored = ExpectSaved(exited, log[1].text);
  EXPECT_EQ(stored->ExitCode, 3221225477);
  EXPECT_EQ(stored->CreatedAt, 1) << "untouched columns come back as stored";
  EXPECT_EQ(stored->MinerVersionID, 1);
  EXPECT_FALSE(stored->StoppedAt.has_value());
  // The read-back selects the row's own columns and nothing else, so the edge stays empty although
  // the id of the miner version is there.
  EXPECT_EQ(stored->Edges.MinerVersion, nullptr);
  EXPECT_EQ(process->ExitCode, 0) << "the record updated from keeps its values";

  // The returned record carries the configuration, so it can be updated on.
  auto stopped = ExpectSaved(stored->Update().SetStoppedAt(3000).SetPid(7).SetPid(8).Save(),
                             "UPDATE `process` SET `pid` = ?, `stopped_at` = ? WHERE `id` = ?");
  EXPECT_EQ(stopped->StoppedAt, std::optional<int64_t>(3000));
  EXPECT_EQ(stopped->Pid, 8) << "the later of two calls";
  // The second update names only `pid` and `stopped_at`, so what the first one wrote stays.
  EXPECT_EQ(stopped->ExitCode, 3221225477);
}

TEST_F(UpdateTest, ClearedColumnsComeFirstAndTheLaterOfSetAndClearWins) {
  auto config = Load<DeviceAlgorithmCombinationConfiguration>(1);
  auto saved = config->Update()
                   .SetFanSpeed(70)
                   .ClearDisabled()
                   .SetPowerLimit(100)
                   .ClearPowerLimit()
                   .ClearCoreClockLocked()
                   .SetCoreClockLocked(900)
                   .SetMemoryClockVfOffset(5)
                   .SetMemoryClockVfOffset(6)
                   .Save();
  auto log = Statements();
  ASSERT_GE(log.size(), 2u);
  // A cleared column is written as NULL in the text and binds nothing. Power limit was set to 100
  // and then cleared, so 100 is gone; the core clock was cleared and then set, so 900 counts; the
  // offset 6 replaced 5. With fan speed 70 and the id 1, that gives [900, 6, 70, 1].
  EXPECT_EQ(ArgsText(log[1].args), "[900, 6, 70, 1]");
  auto stored = ExpectSaved(
      saved,
      "UPDATE `device_algorithm_combination_configuration` SET `disabled` = NULL, `power_limit` = "
      "NULL, `core_clock_locked` = ?, `memory_clock_vf_offset` = ?, `fan_speed` = ? WHERE `id` = "
      "?");
  EXPECT_FALSE(stored->Disabled.has_value());
  EXPECT_FALSE(stored->PowerLimit.has_value());
  EXPECT_EQ(stored->CoreClockLocked, std::optional<int64_t>(900));
  EXPECT_EQ(stored->MemoryClockLocked, std::optional<int64_t>(2000)) << "kept";
  EXPECT_EQ(stored->MemoryClockVfOffset, std::optional<int64_t>(6));
  EXPECT_EQ(stored->FanSpeed, std::optional<int64_t>(70));

  // Clearing a column that is NULL already still writes, and succeeds.
  auto again = ExpectSaved(stored->Update().ClearPowerLimit().SetFanSpeed(80).Save(),
                           "UPDATE `device_algorithm_combination_configuration` SET "
                           "`power_limit` = NULL, `fan_speed` = ? WHERE `id` = ?");
  EXPECT_FALSE(again->PowerLimit.has_value());
  EXPECT_EQ(again->FanSpeed, std::optional<int64_t>(80));
}

TEST_F(UpdateTest, NothingToChangeSendsNoUpdateButReadsTheRowBack) {
  auto device = Load<Device>(1);
  // An empty optional given to a SetNillable setter means "leave the column alone", not "write
  // NULL". All four calls therefore leave nothing to update, and the empty text tells ExpectSaved
  // to expect a plain BEGIN, the read-back and COMMIT.
  auto same = ExpectSaved(device->Update()
                              .SetNillableMemorySize(std::nullopt)
                              .SetNillableArchitecture(std::nullopt)
                              .SetNillableUUID(std::nullopt)
                              .SetNillableIntegrated(std::nullopt)
                              .Save(),
                          "");
  EXPECT_EQ(Render(*same), Render(*device));

  // Only a nullable column can be cleared: a NOT NULL one is left alone.
  auto b = device->Update();
  // The clear is put straight into the mutation, and it must be dropped there or at the save: a
  // NULL written to this column would break its constraint.
  b.mutation().Clear(ColumnOf<Device>("name"));
  EXPECT_EQ(ExpectSaved(b.Save(), "")->Name, "g");

  auto detected =
      ExpectSaved(device->Update().SetNillableUUID("U2").SetNillableIntegrated(false).Save(),
                  "UPDATE `device` SET `uuid` = ?, `integrated` = ? WHERE `id` = ?");
  EXPECT_EQ(detected->Integrated, std::optional<bool>(false)) << "false is a value, not absence";
  EXPECT_EQ(detected->MemorySize, std::optional<int64_t>(100));
  // Looks at the stored cell itself: false must arrive as the integer 0, neither as NULL nor as
  // text.
  EXPECT_THAT(Rows("SELECT typeof(integrated), integrated, uuid FROM device"),
              ElementsAre("integer|0|U2"));
}

TEST_F(UpdateTest, SaveThatChangesNothingDoesNotQueueBehindAnotherWriter) {
  auto device = Load<Device>(1);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.Path().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // A second connection holds the write lock during the whole save. SQLite lets in one writer at a
  // time, so a BEGIN IMMEDIATE would have to wait here and could fail as busy. A plain BEGIN takes
  // no lock by itself, and its SELECT can run beside a writer that has not committed.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto same = device->Update().SetNillableUUID(std::nullopt).Save();
  // The lock is given up before the first assertion, because a failing ASSERT leaves the test at
  // once and would keep the connection open and the lock held.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ((*same)->UUID, std::optional<std::string>("U1"));
  EXPECT_THAT(Texts(), ElementsAre("BEGIN", StartsWith("SELECT"), "COMMIT"));
}

TEST_F(UpdateTest, UnreadableRowReadBackFailsAsAScanAndRollsBack) {
  auto device = Load<Device>(1);
  // 7 is no boolean: the stored row cannot be read into a device.
  Rows("UPDATE device SET integrated = 7 WHERE id = 1");
  // With a change the UPDATE has already run when the read-back fails, so there is something to
  // undo. Without one only the read fails. Both must report the same kind of error and end the
  // transaction.
  for (bool changes : {true, false}) {
    SCOPED_TRACE(changes ? "with an update" : "read back only");
    ClearLog();
    auto builder = device->Update();
    if (changes) builder.SetNillableUUID("U9");
    auto saved = builder.Save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().Message(), StartsWith("failed scanning rows: "));
    EXPECT_THAT(saved.error().Message(), HasSubstr("integrated"));
    // Only the last statement is compared, since the two rounds begin differently.
    EXPECT_EQ(Texts().back(), "ROLLBACK");
    EXPECT_TRUE(LockFree());
  }
  // The first round did send "U9", so finding "U1" here shows that the rollback took it back.
  EXPECT_THAT(Rows("SELECT uuid FROM device WHERE id = 1"), ElementsAre("U1"));
}

TEST_F(UpdateTest, MissingRowOrIdFails) {
  // Built by hand with a working configuration and an id that no row has, so the update gets as
  // far as the database.
  Process gone;
  gone.config = client_.config;
  gone.ID = 999;
  auto process = gone.Update().SetStoppedAt(1).Save();
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().Message(), "store: process not found");
  EXPECT_TRUE(IsNotFound(process.error()));
  // An UPDATE that matches no row is no error to SQLite. The missing row is noticed when the
  // read-back finds nothing, which is why a SELECT stands between the UPDATE and the ROLLBACK.
  EXPECT_THAT(Texts(), ElementsAre("BEGIN IMMEDIATE", StartsWith("UPDATE `process`"),
                                   StartsWith("SELECT"), "ROLLBACK"));
  EXPECT_TRUE(LockFree());

  ClearLog();
  // Nothing is set here, so the plain BEGIN is used and the read-back alone has to find out that
  // the row is missing.
  auto computer = client_.Computer.UpdateOneID(999).Save();
  ASSERT_FALSE(computer.has_value());
  EXPECT_EQ(computer.error().Message(), "store: computer not found");
  EXPECT_THAT(Texts(), ElementsAre("BEGIN", StartsWith("SELECT"), "ROLLBACK"));
  EXPECT_TRUE(LockFree());

  ClearLog();
  // A value is set so that the save is not an empty one. The missing id must still stop it before
  // a statement is sent, as the empty log shows.
  auto no_id = UpdateOneBuilder<Process>(client_.config, std::nullopt).SetPid(1).Save();
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().Message(), "store: missing \"Process.id\" for update");
  ASSERT_NE(no_id.error().Find<ValidationError>(), nullptr);
  // The typed error can be found inside the general one and names the field, so a caller need not
  // take the message apart.
  EXPECT_EQ(no_id.error().Find<ValidationError>()->Name, "id");
  EXPECT_TRUE(Statements().empty());

  Device unsaved;  // built in memory: no database handle
  unsaved.ID = 1;
  // The id is present, so this gets past the check for a missing id and fails for want of a
  // database handle.
  auto detached = unsaved.Update().SetNillableUUID("x").Save();
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().Message(), "store: no database driver");
}

TEST_F(UpdateTest, ConstraintFailureRollsBack) {
  auto pool = Load<Pool>(2);
  // Both pools belong to computer 1 and coin_algorithm 9, so taking over the host "h1" makes all
  // three columns of the unique constraint equal.
  auto taken = pool->Update().SetHost("h1").SetUpdatedAt(50).Save();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            "store: constraint failed: UNIQUE constraint failed: pool.computer_id, "
            "pool.coin_algorithm_id, pool.host");
  EXPECT_NE(taken.error().Find<ConstraintError>(), nullptr);
  // Here the UPDATE itself fails, so the rollback follows at once and no read-back is tried,
  // unlike for a missing row.
  EXPECT_THAT(Texts(), ElementsAre("BEGIN IMMEDIATE", StartsWith("UPDATE `pool`"), "ROLLBACK"));
  // The new `updated_at` of 50 broke no rule by itself but was part of the same statement, so it
  // must not be stored either.
  EXPECT_THAT(Rows("SELECT host, updated_at FROM pool WHERE id = 2"), ElementsAre("h2|1"));
  EXPECT_TRUE(LockFree());

  // The same failure on a constraint over one column: miner 1 already has this name.
  auto miner = Load<Miner>(2)->Update().SetName("xmrig").Save();
  ASSERT_FALSE(miner.has_value());
  EXPECT_EQ(miner.error().Message(),
            "store: constraint failed: UNIQUE constraint failed: miner.name");
  EXPECT_TRUE(LockFree());
}

TEST_F(UpdateTest, EachUpdaterWritesWhatItsCallerSets) {
  // UpdateOneID starts from the bare id and needs no loaded record, while the updates further down
  // start from a record that was read first. Both ways must write the same form of statement and
  // read the row back.
  auto registered = ExpectSaved(client_.Computer.UpdateOneID(1).SetServerComputerID(77).Save(),
                                "UPDATE `computer` SET `server_computer_id` = ? WHERE `id` = ?");
  EXPECT_EQ(registered->ServerComputerID, 77);
  EXPECT_FALSE(registered->IPCountry.has_value());
  ExpectSaved(client_.Computer.UpdateOneID(1).SetIPCountryUpdatedAt(5).Save(),
              "UPDATE `computer` SET `ip_country_updated_at` = ? WHERE `id` = ?");
  auto country = ExpectSaved(client_.Computer.UpdateOneID(1).SetIPCountry("DE").Save(),
                             "UPDATE `computer` SET `ip_country` = ? WHERE `id` = ?");
  EXPECT_EQ(country->IPCountry, std::optional<std::string>("DE"));
  // The time was stored by the save before this one. The country's update did not name that
  // column, so the 5 is still there.
  EXPECT_EQ(country->IPCountryUpdatedAt, std::optional<int64_t>(5));

  auto balance = ExpectSaved(
      Load<Balance>(1)->Update().SetTotal(2.5).SetWithdrawable(1.25).SetUpdatedAt(9).Save(),
      "UPDATE `balance` SET `total` = ?, `withdrawable` = ?, `updated_at` = ? WHERE `id` = ?");
  EXPECT_EQ(balance->Total, 2.5);
  EXPECT_EQ(balance->UserID, 1);
  auto profitability = ExpectSaved(
      Load<CoinAlgorithmProfitability>(1)->Update().SetProfitability(3e-7).SetUpdatedAt(9).Save(),
      "UPDATE `coin_algorithm_profitability` SET `profitability` = ?, `updated_at` = ? WHERE "
      "`id` = ?");
  // An exact comparison is fine because SQLite keeps a REAL as an eight-byte double. A detour over
  // text with six decimals would turn 3e-7 into zero.
  EXPECT_EQ(profitability->Profitability, 3e-7);
  EXPECT_EQ(ExpectSaved(Load<Miner>(1)->Update().SetUpdatedAt(9).Save(),
                        "UPDATE `miner` SET `updated_at` = ? WHERE `id` = ?")
                ->Name,
            "xmrig");
  ExpectSaved(Load<Pool>(1)->Update().SetUpdatedAt(9).Save(),
              "UPDATE `pool` SET `updated_at` = ? WHERE `id` = ?");
  auto enabled =
      ExpectSaved(Load<DeviceConfiguration>(1)->Update().SetNillableDisabled(false).Save(),
                  "UPDATE `device_configuration` SET `disabled` = ? WHERE `id` = ?");
  EXPECT_EQ(enabled->Disabled, std::optional<bool>(false));
  // The same setter without a value: the false stored just before stays, and no update is sent.
  ExpectSaved(Load<DeviceConfiguration>(1)->Update().SetNillableDisabled(std::nullopt).Save(), "");
  auto excluded = ExpectSaved(
      Load<DeviceAlgorithmCombinationMinerConfiguration>(1)
          ->Update()
          .SetNillableDisabled(true)
          .Save(),
      "UPDATE `device_algorithm_combination_miner_configuration` SET `disabled` = ? WHERE `id` = "
      "?");
  EXPECT_EQ(excluded->Disabled, std::optional<bool>(true));
}

TEST_F(UpdateTest, LogoutEndsEveryActiveSessionInOneStatement) {
  // An update of many rows returns how many it changed, not the records. It reads nothing back, so
  // one statement is enough and no transaction is put around it: SQLite carries out a single
  // statement completely or not at all.
  auto ended = client_.Session.Update()
                   .Where(session::EndedAtIsNil())
                   .SetEndedAt(9000)
                   .ClearAuthToken()
                   .Save();
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  // Sessions 2 and 3 have no end time. Session 1 ended at 5 and is not counted.
  EXPECT_EQ(*ended, 2);
  auto log = Statements();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text,
            "UPDATE `session` SET `auth_token` = NULL, `ended_at` = ? WHERE "
            "`session`.`ended_at` IS NULL");
  // The cleared token stands in the text as NULL, which leaves the end time as the only bound
  // value.
  EXPECT_EQ(ArgsText(log[0].args), "[9000]");
  // Session 1 keeps its end time and its token, since the condition leaves it out.
  EXPECT_THAT(Rows("SELECT id, ended_at, auth_token FROM session ORDER BY id"),
              ElementsAre("1|5|t1", "2|9000|NULL", "3|9000|NULL"));
  auto active = client_.Session.Query().Where(session::EndedAtIsNil()).All();
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(active->empty());
  EXPECT_TRUE(LockFree());

  // Running the logout again finds no active session. That is a success with a count of 0, not the
  // "not found" error of an update of one row, and the first end time of 9000 is not overwritten
  // by 9500.
  auto again = client_.Session.Update()
                   .Where(session::EndedAtIsNil())
                   .SetEndedAt(9500)
                   .ClearAuthToken()
                   .Save();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_THAT(Rows("SELECT id, ended_at, auth_token FROM session ORDER BY id"),
              ElementsAre("1|5|t1", "2|9000|NULL", "3|9000|NULL"));
}

TEST_F(UpdateTest, SessionUpdateConditionsAndSettersFeedOneStatement) {
  // Two sessions match the condition, but with no column to write the count is 0 and the database
  // is not asked.
  auto nothing = client_.Session.Update().Where(session::EndedAtIsNil()).Save();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, 0);
  EXPECT_TRUE(Statements().empty()) << "nothing to change, nothing sent";

  // Both conditions must hold, so only session 3 is changed. The end time is cleared and then set,
  // so it appears once, with its value. The condition still tests the old value, as SQL evaluates
  // WHERE on the row before the change. Values of the SET list are bound before those of the
  // conditions: 7000, then 2.
  auto of_bob = client_.Session.Update()
                    .Where(session::EndedAtIsNil(), FieldEQ<Session>("user_id", int64_t{2}))
                    .ClearEndedAt()
                    .SetEndedAt(7000)
                    .Save();
  ASSERT_TRUE(of_bob.has_value()) << of_bob.error().Message();
  EXPECT_EQ(*of_bob, 1);
  auto log = Statements();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text,
            "UPDATE `session` SET `ended_at` = ? WHERE `session`.`ended_at` IS NULL AND "
            "`session`.`user_id` = ?");
  EXPECT_EQ(ArgsText(log[0].args), "[7000, 2]");

  auto every = client_.Session.Update().SetCreatedAt(4).Save();
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(*every, 3) << "no condition: every row";

  // A token written through the update is sealed like one written at login.
  ASSERT_TRUE(client_.Session.Update()
                  .Where(FieldEQ<Session>("id", int64_t{2}))
                  .SetAuthToken("fresh-token")
                  .Save()
                  .has_value());
  // Read from the file and not through the client, because a record would give the token in the
  // clear and hide how it is stored.
  auto stored = Rows("SELECT auth_token FROM session WHERE id = 2");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0], testing::Not(HasSubstr("fresh-token")));
  // Going through the client unseals it again, which shows that the stored text is the sealed
  // token and not just some other value.
  EXPECT_EQ(Load<Session>(2)->AuthToken, "fresh-token");
  EXPECT_TRUE(LockFree());
}

}  // namespace
}  // namespace store
