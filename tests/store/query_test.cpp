// Query builders: the statements they send, their terminals, and what the
// predicates match.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/store_fixture.h"

namespace store {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ArgsText;

// Fills a small database and then empties the statement log, so that log[0] in a test is the first
// statement that test sent.
class QueryTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    // The rows are picked to tell near misses apart. Sessions 2 and 3 are open. Computer 2 has no
    // network card. Devices 1 and 3 have a NULL uuid. Device 3 has readings at bus 1 address 0 and
    // bus 2 address 5, while device 2 has one at bus 1 address 5.
    db_.Exec(R"(INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1), (2, 'bob', 2);
INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'cpu'), (2, 'gpu');
INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd'), (2, 'nvidia'), (3, 'intel');
INSERT INTO `bus` (`id`, `name`) VALUES (1, 'cpu'), (2, 'pci');
INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 1, 1), (2, 1, 1);
INSERT INTO `network_card` (`id`, `created_at`, `mac_address`, `computer_id`) VALUES (1, 1, 'aa', 1), (2, 1, 'bb', 1);
INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`, `uuid`) VALUES (1, 'cpu', 1, 1, 3, NULL), (2, 'gpu', 1, 2, 2, 'GPU-2'), (3, 'gpu', 1, 2, 1, NULL);
INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 1, 1);
INSERT INTO `device_reading` (`id`, `address`, `reading_id`, `device_id`, `bus_id`) VALUES (1, 0, 1, 3, 1), (2, 5, 1, 3, 2), (3, 5, 1, 2, 1);
INSERT INTO `session` (`id`, `created_at`, `auth_token`, `ended_at`, `user_id`) VALUES (1, 1, NULL, 5, 1), (2, 2, 't2', NULL, 1), (3, 3, 't3', NULL, 2);
)");
    ClearLog();
  }
};

TEST_F(QueryTest, ActiveSessionStatement) {
  // Sessions 2 and 3 both have a NULL ended_at, so the descending order decides that First returns
  // 3.
  auto s = client_.Session.Query().Where(session::EndedAtIsNil()).Order(Desc("id")).First();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->ID, 3);
  auto log = Statements();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text,
            "SELECT `session`.`id`, `session`.`user_id`, `session`.`created_at`, "
            "`session`.`auth_token`, `session`.`ended_at` FROM `session` WHERE "
            "`session`.`ended_at` IS NULL ORDER BY `session`.`id` DESC LIMIT 1");
  // IS NULL is part of the statement text and binds no argument.
  EXPECT_TRUE(log[0].args.empty());
}

TEST_F(QueryTest, LimitsOrdersAndWhereChaining) {
  // Only asks for two rows: a second one is enough to prove the match is not unique, without
  // reading the rest.
  ASSERT_TRUE(client_.User.Query().Where(user::Username("ann")).Only().has_value());
  // One Desc call covers each column it names, and the terms keep the order in which they were
  // passed.
  ASSERT_TRUE(client_.Device.Query().Order(Asc("type_id"), Desc("name", "id")).All().has_value());
  ASSERT_TRUE(client_.Device.Query()
                  .Where(device::ComputerID(1))
                  .Where(device::TypeID(2))
                  .All()
                  .has_value());
  ASSERT_TRUE(
      client_.Device.Query().Where(device::ComputerID(1), device::TypeID(2)).All().has_value());
  auto log = Statements();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_THAT(log[0].text, testing::EndsWith("WHERE `user`.`username` = ? LIMIT 2"));
  EXPECT_THAT(log[1].text, testing::EndsWith("ORDER BY `device`.`type_id` ASC, `device`.`name` "
                                             "DESC, `device`.`id` DESC"));
  // Two chained Where calls and one call with two predicates must give the same text and the same
  // argument order.
  EXPECT_EQ(log[2].text, log[3].text);
  EXPECT_EQ(ArgsText(log[2].args), "[1, 2]");
  EXPECT_EQ(ArgsText(log[3].args), "[1, 2]");
  EXPECT_THAT(log[2].text, HasSubstr("WHERE `device`.`computer_id` = ? AND `device`.`type_id` = ?"));
  for (const auto& s : log) EXPECT_THAT(s.text, testing::Not(HasSubstr("DISTINCT")));
}

// The terminals differ on no match: First and Only fail with a not-found error, while All succeeds
// with an empty list.
TEST_F(QueryTest, TerminalResults) {
  auto none = client_.Device.Query().Where(device::ID(99)).First();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "store: device not found");
  EXPECT_TRUE(IsNotFound(none.error()));

  auto empty = client_.Device.Query().Where(device::ID(99)).All();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // User 3 joins user 1 so that the id list matches two rows, which Only must refuse instead of
  // picking one.
  db_.Exec("INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (3, 'cat', 3);\n");
  auto two = client_.User.Query().Where(user::IDIn({1, 3})).Only();
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "store: user not singular");
  EXPECT_FALSE(IsNotFound(two.error()));
  // As looks an error up by its type and gives null when that type is not there.
  EXPECT_NE(two.error().As<NotSingularError>(), nullptr);

  auto no_user = client_.User.Query().Where(user::Username("zed")).Only();
  ASSERT_FALSE(no_user.has_value());
  EXPECT_EQ(no_user.error().Message(), "store: user not found");

  // The same two matches are fine for First, which takes the leading row of the order: 3 before 1.
  auto first = client_.User.Query().Where(user::IDIn({1, 3})).Order(Desc("id")).First();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->ID, 3);

  auto no_bus = client_.Bus.Query().Where(bus::ID(7)).First();
  ASSERT_FALSE(no_bus.has_value());
  EXPECT_EQ(no_bus.error().Message(), "store: bus not found");
}

// Order itself returns no error. The builder holds it until the terminal runs, and the terminal
// then returns it without sending anything.
TEST_F(QueryTest, UnknownOrderingColumnFailsBeforeAnyStatement) {
  auto one = client_.Device.Query().Order(Desc("updated")).First();
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(), "store: unknown column \"updated\" for table \"device\"");
  EXPECT_EQ(one.error().As<ValidationError>(), nullptr) << "the caller gets a plain error";
  EXPECT_FALSE(IsNotFound(one.error()));

  // Bad columns are collected over all the order terms and joined with a semicolon. The valid id
  // between a and b adds no text.
  auto two = client_.Device.Query().Order(Asc("a"), Desc("id", "b")).All();
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(),
            "store: unknown column \"a\" for table \"device\"; store: unknown column \"b\" for "
            "table \"device\"");
  EXPECT_TRUE(Statements().empty());
}

// These texts have no "store: " in front; the builder errors in the test above do.
TEST(CheckColumnTest, Texts) {
  EXPECT_TRUE(checkColumn("device", "type_id").has_value());
  auto table = checkColumn("devices", "id");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().Message(), "unknown table \"devices\"");
  // The column is user_id. A shortened name is refused just like an unknown one.
  auto column = checkColumn("session", "user");
  ASSERT_FALSE(column.has_value());
  EXPECT_EQ(column.error().Message(), "unknown column \"user\" for table \"session\"");
}

// Copies the ids out in result order, so ElementsAre checks the order as well as the members. The
// callers pass temporary results, which are gone after the statement.
std::vector<int64_t> Ids(const auto& records) {
  std::vector<int64_t> ids;
  for (const auto& r : records) ids.push_back(r->ID);
  return ids;
}

// The last check combines type 2 with vendor 1, which only device 3 has; its readings are 1 and 2.
// Device 2 shares the type but has vendor 2, so reading 3 must stay out.
TEST_F(QueryTest, PredicatesOnASmallFixture) {
  // Equality never matches NULL.
  auto by_uuid = client_.Device.Query().Where(device::UUID("")).All();
  ASSERT_TRUE(by_uuid.has_value());
  // Devices 1 and 3 store NULL, not an empty string, so neither may turn up here.
  EXPECT_TRUE(by_uuid->empty());
  EXPECT_THAT(Ids(*client_.Device.Query().Where(device::UUID("GPU-2")).All()), ElementsAre(2));

  // An empty membership list matches nothing, also inside a relation test.
  EXPECT_TRUE(client_.Device.Query().Where(device::IDIn({})).All()->empty());
  EXPECT_TRUE(client_.Computer.Query()
                  .Where(computer::HasNetworkCardsWith(networkcard::MACAddressIn({})))
                  .All()
                  ->empty());
  EXPECT_THAT(Ids(*client_.Computer.Query()
                       .Where(computer::HasNetworkCardsWith(networkcard::MACAddressIn({"bb", "x"})))
                       .All()),
              ElementsAre(1));
  // Without inner conditions the test is for the mere existence of a related row. Computer 1 has
  // two cards and still comes back once.
  EXPECT_THAT(Ids(*client_.Computer.Query().Where(computer::HasNetworkCardsWith()).All()),
              ElementsAre(1))
      << "a computer without network cards never matches";

  // Both inner conditions must hold for the same related row.
  EXPECT_THAT(Ids(*client_.Device.Query()
                       .Where(device::HasDeviceReadingsWith(devicereading::BusID(1),
                                                            devicereading::Address(5)))
                       .All()),
              ElementsAre(2));
  // Device 3 has bus 2 and address 5 in one reading. It also has bus 1, but at address 0, so it
  // must not appear in the check above; testing each condition against a different reading would
  // let it in.
  EXPECT_THAT(Ids(*client_.Device.Query()
                       .Where(device::HasDeviceReadingsWith(devicereading::BusID(2),
                                                            devicereading::Address(5)))
                       .All()),
              ElementsAre(3));

  // Many-to-one relation test.
  EXPECT_THAT(Ids(*client_.DeviceReading.Query()
                       .Where(devicereading::HasDeviceWith(device::TypeID(2),
                                                           device::VendorIDIn({1})))
                       .Order(Asc("id"))
                       .All()),
              ElementsAre(1, 2));
}

// Adds linked processes and pools whose ids both run from 10 to 12. With the ranges overlapping, a
// mixed-up junction column gives a wrong row and not just an empty result.
class ManyToManyTest : public QueryTest {
 protected:
  void SetUp() override {
    // The base rows come first because the rows below refer to them: reading 1, devices 2 and 3,
    // computer 1.
    QueryTest::SetUp();
    // Process 10 uses device 3, process 11 uses devices 2 and 3, and process 12 uses device 2.
    // Pool 10 is linked to process 11 and pool 12 to process 12; pool 11 has no link.
    db_.Exec(R"(INSERT INTO `coin` (`id`, `name`) VALUES (1, 'xmr');
INSERT INTO `algorithm` (`id`, `name`) VALUES (1, 'randomx');
INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (1, 1, 1);
INSERT INTO `algorithm_combination` (`id`) VALUES (1);
INSERT INTO `miner` (`id`, `name`, `updated_at`) VALUES (1, 'xmrig', 0);
INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, `download_url`, `download_size`, `miner_id`) VALUES (1, '1', 0, '', '', 0, 1);
INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, `reading_id`) VALUES (10, 1, 1, 1, 1), (11, 1, 1, 1, 1), (12, 1, 1, 1, 1);
INSERT INTO `process_device` (`id`, `process_id`, `device_id`) VALUES (1, 10, 3), (2, 11, 2), (3, 11, 3), (4, 12, 2);
INSERT INTO `pool` (`id`, `host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, `password`, `computer_id`, `coin_algorithm_id`) VALUES (10, 'a', 0, 1, 2, 'w', 'k', 'p', 1, 1), (11, 'b', 0, 1, 2, 'w', 'k', 'p', 1, 1), (12, 'c', 0, 1, 2, 'w', 'k', 'p', 1, 1);
INSERT INTO `process_pool` (`id`, `process_id`, `pool_id`) VALUES (1, 11, 10), (2, 12, 12);
)");
    // The inserts above came after the base class emptied the log, so it is emptied again.
    ClearLog();
  }
};

TEST_F(ManyToManyTest, OwnerComesBackOnceAndReverseSideUsesItsOwnColumn) {
  // Process 11 is linked to both listed devices. A plain join would return it twice; membership in
  // a subquery returns it once.
  EXPECT_THAT(Ids(*client_.Process.Query()
                       .Where(process::HasDevicesWith(device::IDIn({2, 3})))
                       .Order(Asc("id"))
                       .All()),
              ElementsAre(10, 11, 12));
  EXPECT_THAT(Ids(*client_.Process.Query()
                       .Where(process::HasDevicesWith(device::ID(3)))
                       .Order(Asc("id"))
                       .All()),
              ElementsAre(10, 11));
  // Pool 10 is linked to process 11 only; a swapped junction column would
  // compare pool ids with process ids and find pool 11.
  EXPECT_THAT(Ids(*client_.Pool.Query().Where(pool::HasProcessesWith(process::ID(11))).All()),
              ElementsAre(10));
  // Here pool and process share the id 12, so this check would pass with swapped columns too. The
  // one before it, with 10 and 11, is the one that tells them apart.
  EXPECT_THAT(Ids(*client_.Pool.Query().Where(pool::HasProcessesWith(process::ID(12))).All()),
              ElementsAre(12));
  auto log = Statements();
  // Index 2 is the first pool query, after the two process queries.
  EXPECT_THAT(log[2].text, HasSubstr("`pool`.`id` IN (SELECT `process_pool`.`pool_id` FROM "
                                     "`process_pool` JOIN `process` ON `process_pool`.`process_id` "
                                     "= `process`.`id` WHERE `process`.`id` = ?)"));
}

TEST(ErrorKindsTest, NotFoundThroughWrappingAndLookAlikes) {
  Error nf = NewNotFoundError("device");
  EXPECT_EQ(nf.Message(), "store: device not found");
  // The not-found error lies two wraps deep, so IsNotFound has to follow the chain of causes and
  // not just look at the outermost error.
  Error wrapped = Error::Wrap("failed to b", Error::Wrap("failed to a", nf));
  EXPECT_TRUE(IsNotFound(wrapped));
  // MaskNotFound turns a not-found failure into success and passes other failures on.
  EXPECT_TRUE(MaskNotFound(Status(std::unexpected(wrapped))).has_value());

  // The text is identical but the type is missing. The kind is decided by type, so a message that
  // happens to read the same is not masked.
  Error look_alike("store: device not found");
  EXPECT_FALSE(IsNotFound(look_alike));
  EXPECT_FALSE(MaskNotFound(Status(std::unexpected(look_alike))).has_value());
  EXPECT_FALSE(IsNotFound(NewNotSingularError("device")));
  EXPECT_TRUE(MaskNotFound(Status()).has_value());

  // MapConstraint goes by the database's message text. The result keeps the original error as its
  // cause, and msg holds the text without the added prefix.
  Error db("UNIQUE constraint failed: coin.name");
  Error c = MapConstraint(db);
  EXPECT_EQ(c.Message(), "store: constraint failed: UNIQUE constraint failed: coin.name");
  ASSERT_NE(c.Cause(), nullptr);
  EXPECT_EQ(c.Cause()->Message(), db.Message());
  ASSERT_NE(c.As<ConstraintError>(), nullptr);
  EXPECT_EQ(c.As<ConstraintError>()->msg, db.Message());
  // A NOT NULL failure is not turned into a ConstraintError, unlike the UNIQUE and FOREIGN KEY
  // ones.
  EXPECT_EQ(MapConstraint(Error("NOT NULL constraint failed: coin.name")).As<ConstraintError>(),
            nullptr);
  EXPECT_NE(MapConstraint(Error("FOREIGN KEY constraint failed")).As<ConstraintError>(), nullptr);

  // The column name travels in its own field, and the message is the inner error's, unchanged.
  Error v = NewValidationError("computer_id", Error("store: missing required field \"Pool.computer_id\""));
  EXPECT_EQ(v.Message(), "store: missing required field \"Pool.computer_id\"");
  EXPECT_EQ(v.As<ValidationError>()->Name, "computer_id");
  EXPECT_FALSE(IsNotFound(v));
}

// True when the call c.Query() compiles for the type, so a missing member gives false and not a
// build error.
template <class C>
concept HasQuery = requires(C c) { c.Query(); };

TEST_F(QueryTest, ProcessPoolHasNoQueryButTheClientMemberExists) {
  // Both asserts are settled at compile time: giving ProcessPoolClient a Query method would stop
  // the build.
  static_assert(!HasQuery<ProcessPoolClient>);
  static_assert(HasQuery<DeviceClient>);
  // config is a field on the client but a method on the query builder; both must lead to the same
  // database.
  EXPECT_EQ(client_.ProcessPool.config.db, client_.Device.Query().config().db);
}

}  // namespace
}  // namespace store
