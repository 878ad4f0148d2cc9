// Reading rows into records: plain versus optional fields, NULL versus
// stored zeros, column order, and the two reading errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/store/core/rows.h"
#include "daemon/store/entity/all.h"
#include "tests/support/db.h"

namespace store {
namespace {

using testing_support::MigratedDb;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Computer 1 leaves its nullable columns NULL. Computer 2 stores empty strings and zeros in
    // some of them, so each pair shows whether a reader keeps the two apart.
    db_.Exec(R"(INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 10);
INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'cpu'), (2, 'gpu');
INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd'), (2, 'nvidia');
INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 20, 1);
INSERT INTO `computer` (`id`, `created_at`, `user_id`, `name`, `server_computer_id`, `system_uuid`, `ip_country`, `ip_country_updated_at`) VALUES (2, 21, 1, '', 0, 'u-1', '', 0);
)");
  }

  // Runs a statement without arguments and returns its records. The check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value; on failure the list is empty and the
  // caller's size check stops the test.
  template <class R>
  std::vector<std::shared_ptr<R>> Read(const std::string& statement) {
    auto records = ReadRecords<R>(db_.Config(), db_.Db(), statement, {});
    EXPECT_TRUE(records.has_value()) << records.error().Message();
    return records ? *records : std::vector<std::shared_ptr<R>>{};
  }

  // The test framework builds a new fixture for each test, so rows added by one test are not there
  // in the next.
  MigratedDb db_;
};

TEST_F(RecordsTest, NullReadsAsZeroInPlainFieldsAndAbsentInOptionalOnes) {
  auto computers = Read<Computer>("SELECT * FROM `computer` ORDER BY `id`");
  ASSERT_EQ(computers.size(), 2u);
  const Computer& nulls = *computers[0];
  EXPECT_EQ(nulls.ID, 1);
  EXPECT_EQ(nulls.UserID, 1);
  // Name, ServerComputerID and SystemUUID are plain fields. After a read, NULL and a stored empty
  // or zero value look the same in them.
  EXPECT_EQ(nulls.Name, "");
  EXPECT_EQ(nulls.ServerComputerID, 0);
  EXPECT_EQ(nulls.SystemUUID, "");
  EXPECT_EQ(nulls.IPCountry, std::nullopt);
  EXPECT_EQ(nulls.IPCountryUpdatedAt, std::nullopt);

  const Computer& zeros = *computers[1];
  EXPECT_EQ(zeros.SystemUUID, "u-1");
  // The expected value is a filled optional holding an empty string, which does not equal nullopt.
  // The same goes for the 0 below.
  EXPECT_EQ(zeros.IPCountry, std::optional<std::string>(""));
  EXPECT_EQ(zeros.IPCountryUpdatedAt, std::optional<int64_t>(0));
  // A read fills only the record's own columns; related records stay empty.
  EXPECT_TRUE(nulls.Edges.NetworkCards.empty());
  EXPECT_EQ(nulls.config.db, db_.Config().db) << "a read record carries the client configuration";
}

// Cells are matched to fields once per result and read by position after:
// a shuffled select list with a column the record does not know must still
// land in the right fields, and a NULL after a stored value in the same
// column must not keep the earlier row's value.
TEST_F(RecordsTest, LaterRowsReuseTheColumnMatchWithoutCarryingValues) {
  // The descending order puts computer 2, with stored values, ahead of computer 1 with its NULLs.
  // The constant column in second place shifts the ones after it, so matching by field order would
  // put values in the wrong fields.
  auto computers = Read<Computer>(
      "SELECT `ip_country`, 'x' AS `unknown`, `system_uuid`, `id`, `ip_country_updated_at`, "
      "`user_id` FROM `computer` ORDER BY `id` DESC");
  ASSERT_EQ(computers.size(), 2u);
  const Computer& stored = *computers[0];
  EXPECT_EQ(stored.ID, 2);
  EXPECT_EQ(stored.UserID, 1);
  EXPECT_EQ(stored.SystemUUID, "u-1");
  EXPECT_EQ(stored.IPCountry, std::optional<std::string>(""));
  EXPECT_EQ(stored.IPCountryUpdatedAt, std::optional<int64_t>(0));

  // Had the first row's cells been carried over, this record would show "u-1", an empty country
  // and 0 where it must show an empty string and two absent values.
  const Computer& nulls = *computers[1];
  EXPECT_EQ(nulls.ID, 1);
  EXPECT_EQ(nulls.UserID, 1);
  EXPECT_EQ(nulls.SystemUUID, "");
  EXPECT_EQ(nulls.IPCountry, std::nullopt);
  EXPECT_EQ(nulls.IPCountryUpdatedAt, std::nullopt);
}

TEST_F(RecordsTest, DeviceOptionalFieldsAndThreeStatesOfIntegrated) {
  // Device 1 leaves integrated NULL, device 2 stores 0 and device 3 stores 1. Device 2 also stores
  // a revision of 0, which has to stay distinct from an absent one.
  db_.Exec(
      R"(INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`) VALUES (1, 'cpu', 1, 1, 1);
INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`, `pci_revision_id`, `integrated`) VALUES (2, 'gpu a', 1, 2, 1, 0, 0);
INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`, `pci_vendor_id`, `integrated`, `uuid`, `memory_size`) VALUES (3, 'gpu b', 1, 2, 2, 4318, 1, 'GPU-1', 8192);
)");
  auto devices = Read<Device>("SELECT * FROM `device` ORDER BY `id`");
  ASSERT_EQ(devices.size(), 3u);
  const Device& cpu = *devices[0];
  // The listed members share one type, optional<int64_t>, which lets a single loop over member
  // pointers check them.
  for (auto field : {&Device::PciClassCode, &Device::PciVendorID, &Device::PciDeviceID,
                     &Device::PciSubsystemVendorID, &Device::PciSubsystemID, &Device::PciRevisionID,
                     &Device::MemorySize}) {
    EXPECT_EQ(cpu.*field, std::nullopt);
  }
  EXPECT_EQ(cpu.Integrated, std::nullopt);
  EXPECT_EQ(devices[1]->PciRevisionID, std::optional<int64_t>(0));
  EXPECT_EQ(devices[1]->Integrated, std::optional<bool>(false));
  EXPECT_EQ(devices[2]->Integrated, std::optional<bool>(true));
  // 0x10DE is the 4318 inserted above, written in hex.
  EXPECT_EQ(devices[2]->PciVendorID, std::optional<int64_t>(0x10DE));
  EXPECT_EQ(devices[2]->UUID, std::optional<std::string>("GPU-1"));
  EXPECT_EQ(devices[2]->MemorySize, std::optional<int64_t>(8192));
  EXPECT_EQ(devices[2]->TypeID, 2);
  EXPECT_EQ(devices[2]->VendorID, 2);
}

TEST_F(RecordsTest, ProcessRowsThroughTheirLifeCycle) {
  // The three processes stand for three stages: just created, failed to start with code 2, and
  // ended after a run. The miner, version, combination and reading rows come first because the
  // processes refer to them.
  db_.Exec(R"(INSERT INTO `miner` (`id`, `name`, `updated_at`) VALUES (1, 'rigel', 0);
INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, `download_url`, `download_size`, `miner_id`) VALUES (1, '1.0', 0, '', '', 0, 1);
INSERT INTO `algorithm_combination` (`id`) VALUES (1);
INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 5, 1);
INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, `reading_id`) VALUES (1, 100, 1, 1, 1);
INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, `reading_id`, `start_error_code`, `dead_at`) VALUES (2, 100, 1, 1, 1, 2, 150);
INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, `reading_id`, `pid`, `started_at`, `running_at`, `stopped_at`, `exited_at`, `exit_code`, `dead_at`) VALUES (3, 100, 1, 1, 1, 4242, 110, 120, 0, 130, 3221225477, 130);
)");
  auto processes = Read<Process>("SELECT * FROM `process` ORDER BY `id`");
  ASSERT_EQ(processes.size(), 3u);
  const Process& created = *processes[0];
  // These fields are plain, so a step that has not happened reads as 0. Code using them cannot
  // tell that from a stored 0.
  EXPECT_EQ(created.Pid, 0);
  EXPECT_EQ(created.StartedAt, 0);
  EXPECT_EQ(created.StartErrorCode, 0);
  EXPECT_EQ(created.RunningAt, 0);
  EXPECT_EQ(created.ExitedAt, 0);
  EXPECT_EQ(created.ExitCode, 0);
  EXPECT_EQ(created.DeadAt, 0);
  // StoppedAt is the optional one among these times, because a stored 0 has a meaning of its own,
  // as process 3 shows.
  EXPECT_EQ(created.StoppedAt, std::nullopt);
  EXPECT_EQ(created.CreatedAt, 100);
  EXPECT_EQ(created.MinerVersionID, 1);

  EXPECT_EQ(processes[1]->StartErrorCode, 2);
  EXPECT_EQ(processes[1]->DeadAt, 150);
  EXPECT_EQ(processes[1]->Pid, 0);

  const Process& exited = *processes[2];
  // 3221225477 is above 2147483647, the largest signed 32-bit value. Narrowing the field to 32
  // bits would turn the exit code negative.
  EXPECT_EQ(exited.ExitCode, 3221225477);
  EXPECT_EQ(exited.StoppedAt, std::optional<int64_t>(0)) << "a stored 0 is a stop request";
  EXPECT_EQ(exited.Pid, 4242);
}

TEST_F(RecordsTest, ColumnsInAnotherOrderOrOnlySomeFillExactlyThoseFields) {
  db_.Exec(R"(INSERT INTO `coin` (`id`, `name`) VALUES (1, 'xmr');
INSERT INTO `algorithm` (`id`, `name`) VALUES (1, 'randomx');
INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (1, 1, 1);
INSERT INTO `pool` (`id`, `host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, `password`, `computer_id`, `coin_algorithm_id`) VALUES (7, 'h', 1, 2, 3, 'w', 'k', 'p', 1, 1);
)");
  // The select list runs backwards and leaves out half of the columns. Values must follow the
  // column names, and the fields left out keep their defaults.
  auto reversed = Read<Pool>("SELECT `password`, `worker`, `port`, `host`, `id` FROM `pool`");
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0]->ID, 7);
  EXPECT_EQ(reversed[0]->Host, "h");
  EXPECT_EQ(reversed[0]->Port, 2);
  EXPECT_EQ(reversed[0]->Worker, "k");
  EXPECT_EQ(reversed[0]->Password, "p");
  EXPECT_EQ(reversed[0]->SslPort, 0) << "not selected";
  EXPECT_EQ(reversed[0]->Wallet, "");
  EXPECT_EQ(reversed[0]->ComputerID, 0);

  // The unknown column sits between id and host. Its value is dropped, but its position still
  // counts, or host would receive the "x".
  auto extra = Read<Pool>("SELECT `id`, 'x' AS `whatever`, `host` FROM `pool`");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0]->Host, "h");
}

TEST(AssignValuesTest, SlotCountAndKindErrors) {
  AlgorithmCombinationElement element;
  std::vector<std::string> names = {"id", "algorithm_combination_id", "order"};

  // Two slots cannot serve three names. The count is checked before the first assignment, which is
  // why ID stays 0 although its slot holds 1.
  std::vector<ScanSlot> two = {NullInt64{1, true}, NullInt64{2, true}};
  auto short_slots = AssignValues(element, names, two);
  ASSERT_FALSE(short_slots.has_value());
  EXPECT_EQ(short_slots.error().Message(), "mismatch number of scan values: 2 != 3");
  EXPECT_EQ(element.ID, 0) << "nothing is assigned";

  // The text "3" would parse as a number, but a slot of the wrong kind is refused and not
  // converted. The error gives the slot's type and the column's name.
  std::vector<ScanSlot> text_order = {NullInt64{1, true}, NullInt64{2, true},
                                      NullString{"3", true}};
  auto wrong_kind = AssignValues(element, names, text_order);
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().Message(), "unexpected type *store.NullString for field order");

  // The id column goes through the same kind check as the other fields.
  std::vector<ScanSlot> id_text = {NullString{"1", true}};
  std::vector<std::string> just_id = {"id"};
  auto bad_id = AssignValues(element, just_id, id_text);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().Message(), "unexpected type *store.NullString for field id");

  AlgorithmCombinationElement fresh;
  // Slots are paired with names by position. The single name "order" takes the first slot, 9; the
  // NULL and the 4 after it are ignored.
  std::vector<ScanSlot> three = {NullInt64{9, true}, NullInt64{}, NullInt64{4, true}};
  std::vector<std::string> one_name = {"order"};
  ASSERT_TRUE(AssignValues(fresh, one_name, three).has_value()) << "more slots than names is fine";
  EXPECT_EQ(fresh.Order, 9);
}

// There is one slot per name, in the same order, with its kind taken from the record's column
// type. A name the record does not know gets AnyValue, so its cell can still be read and then
// dropped.
TEST(ScanValuesTest, SlotKindsFollowColumnTypes) {
  std::vector<std::string> names = {"id", "name", "integrated", "memory_size", "nope"};
  auto slots = ScanValues<Device>(names);
  ASSERT_EQ(slots.size(), names.size());
  EXPECT_TRUE(std::holds_alternative<NullInt64>(slots[0]));
  EXPECT_TRUE(std::holds_alternative<NullString>(slots[1]));
  EXPECT_TRUE(std::holds_alternative<NullBool>(slots[2]));
  EXPECT_TRUE(std::holds_alternative<NullInt64>(slots[3]));
  EXPECT_TRUE(std::holds_alternative<AnyValue>(slots[4]));

  std::vector<std::string> balance = {"total", "withdrawable"};
  for (const ScanSlot& s : ScanValues<Balance>(balance)) {
    EXPECT_TRUE(std::holds_alternative<NullFloat64>(s));
  }
}

TEST_F(RecordsTest, StoredValueThatDoesNotConvertFailsTheRead) {
  // 7 is neither 0 nor 1. The read has to fail and name the column, not settle for true.
  db_.Exec(
      "INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`, "
      "`integrated`) VALUES (1, 'x', 1, 1, 1, 7);\n");
  // ReadRecords is called directly because the Read helper would record the expected error as a
  // test failure.
  auto devices = ReadRecords<Device>(db_.Config(), db_.Db(), "SELECT * FROM `device`", {});
  ASSERT_FALSE(devices.has_value());
  EXPECT_THAT(devices.error().Message(), ::testing::HasSubstr("integrated"));
}

// Each table has its own ValidColumn in its own namespace. Holding a function pointer lets one
// list of cases cover several tables.
struct ValidColumnCase {
  bool (*valid)(std::string_view);
  std::string_view column;
  bool expected;
};

TEST(ValidColumnTest, ExactColumnNamesOnly) {
  // The refused names are near misses: another letter case, a trailing space, the field spelling
  // such as TypeID, and a relation's name such as miner where the column is an id. A loose
  // comparison would let some of them through.
  const ValidColumnCase cases[] = {
      {minerversion::ValidColumn, "id", true},
      {minerversion::ValidColumn, "download_size", true},
      {minerversion::ValidColumn, "ID", false},
      {minerversion::ValidColumn, "download_size ", false},
      {minerversion::ValidColumn, "miner", false},
      {device::ValidColumn, "type_id", true},
      {device::ValidColumn, "type", false},
      {device::ValidColumn, "TypeID", false},
      {computer::ValidColumn, "ip_country_updated_at", true},
      {computer::ValidColumn, "users", false},
      {process::ValidColumn, "stopped_at", true},
      {process::ValidColumn, "devices", false},
      {process::ValidColumn, "StoppedAt", false},
      {session::ValidColumn, "auth_token", true},
      {session::ValidColumn, "user", false},
  };
  for (const auto& c : cases) {
    // The column is printed on failure because the function pointer alone would not show which
    // case went wrong.
    EXPECT_EQ(c.valid(c.column), c.expected) << c.column;
  }
}

TEST(ColumnsTest, RecordFieldOrderNotTableOrder) {
  // For pool, the two reference columns come right after id. The order matters because it is also
  // the order of a select list: session's columns below match the statement expected in the query
  // tests.
  EXPECT_THAT(pool::Columns,
              ::testing::ElementsAre("id", "computer_id", "coin_algorithm_id", "host", "updated_at",
                                     "port", "ssl_port", "wallet", "worker", "password"));
  EXPECT_THAT(algorithmcombination::Columns, ::testing::ElementsAre("id"));
  EXPECT_THAT(session::Columns,
              ::testing::ElementsAre("id", "user_id", "created_at", "auth_token", "ended_at"));
  // For the wide tables only the number of columns is checked. That catches one added or dropped,
  // but not one renamed or moved.
  EXPECT_EQ(computer::Columns.size(), 17u);
  EXPECT_EQ(networkcard::Columns.size(), 4u);
  EXPECT_EQ(device::Columns.size(), 15u);
  EXPECT_EQ(deviceconfiguration::Columns.size(), 3u);
  EXPECT_EQ(devicealgorithmcombinationconfiguration::Columns.size(), 10u);
  EXPECT_EQ(devicealgorithmcombinationminerconfiguration::Columns.size(), 5u);
  // Both of these pairs start with the process column, the side that owns the relation.
  EXPECT_THAT(process::DevicesPrimaryKey, ::testing::ElementsAre("process_id", "device_id"));
  EXPECT_THAT(process::PoolsPrimaryKey, ::testing::ElementsAre("process_id", "pool_id"));
  // Here the owner's column, coin_algorithm_id, comes second. Code that uses these pairs cannot
  // take the first entry to be the owner's side.
  EXPECT_THAT(coinalgorithm::AlgorithmCombinationsPrimaryKey,
              ::testing::ElementsAre("algorithm_combination_id", "coin_algorithm_id"));
}

}  // namespace
}  // namespace store
