// Eager loads of related rows and traversals: one statement per requested
// edge and level, shared neighbour records, and the order of process devices.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/store_fixture.h"

namespace store {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ArgsText;

// Runs query builders against a small seeded database and checks both the records they return and
// the SQL statements they sent. SetUp inserts the rows and then clears the statement log, so in a
// test Statements()[0] is its first query and the loads of related rows follow. Tests that insert
// more rows or fetch a starting record clear the log again before they count by position.
// Comparisons of edge pointers check identity, meaning that two owners hold the same record and
// not merely equal ones.
class EagerTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    // Parents are inserted before the rows that refer to them. Several tests rely on the uneven
    // parts: device 3 belongs to processes 10 and 11, process 11 lists device 5 before device 3,
    // combination 2 stores its elements against their `order`, and reading 2 holds process device
    // readings 1 and 2 while reading 1 holds 3.
    db_.Exec(R"(INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1);
INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'cpu'), (2, 'gpu');
INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd'), (2, 'nvidia');
INSERT INTO `bus` (`id`, `name`) VALUES (1, 'cpu'), (2, 'pci');
INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 1, 1), (2, 1, 1);
INSERT INTO `network_card` (`id`, `created_at`, `mac_address`, `computer_id`) VALUES (1, 1, 'aa', 1), (2, 1, 'bb', 1);
INSERT INTO `coin` (`id`, `name`) VALUES (3, 'c3'), (5, 'c5'), (7, 'c7');
INSERT INTO `algorithm` (`id`, `name`) VALUES (1, 'a1'), (2, 'a2');
INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (1, 5, 1), (2, 3, 1), (3, 5, 2), (4, 7, 2);
INSERT INTO `algorithm_combination` (`id`) VALUES (1), (2);
INSERT INTO `algorithm_combination_element` (`id`, `order`, `algorithm_combination_id`, `coin_algorithm_id`) VALUES (1, 1, 2, 4), (2, 0, 2, 3), (3, 0, 1, 1);
INSERT INTO `miner` (`id`, `name`, `updated_at`) VALUES (1, 'xmrig', 0);
INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, `download_url`, `download_size`, `miner_id`) VALUES (1, '1', 0, '', '', 0, 1);
INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`) VALUES (3, 'g3', 1, 2, 1), (5, 'g5', 1, 2, 2), (8, 'c8', 1, 1, 1);
INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 1, 1), (2, 2, 1);
INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, `algorithm_combination_id`, `reading_id`) VALUES (10, 1, 1, 1, 1), (11, 1, 1, 2, 1);
INSERT INTO `process_device` (`id`, `process_id`, `device_id`) VALUES (1, 10, 3), (2, 11, 5), (3, 11, 3);
INSERT INTO `process_device_reading` (`id`, `reading_id`, `process_device_id`) VALUES (1, 2, 1), (2, 2, 2), (3, 1, 3);
INSERT INTO `coin_algorithm_reading` (`id`, `hashrate`, `process_device_reading_id`, `coin_algorithm_id`) VALUES (1, 100, 1, 1), (2, 200, 2, 3), (3, 300, 2, 4), (4, 400, 3, 1);
)");
    ClearLog();
  }
};

TEST_F(EagerTest, ManyToOneLoadsDistinctKeysOnceAndSharesTargets) {
  db_.Exec("INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (5, 3, 2);\n");
  ClearLog();
  // coin ids in id order: 5, 3, 5, 7, 3
  auto cas = client_.CoinAlgorithm.Query().Order(Asc("id")).WithCoin().All();
  ASSERT_TRUE(cas.has_value()) << cas.error().Message();
  ASSERT_EQ(cas->size(), 5u);
  auto log = Statements();
  ASSERT_EQ(log.size(), 2u);
  // Five owners need only three placeholders, because coins 5 and 3 each occur twice. The
  // arguments follow first appearance and are not sorted.
  EXPECT_THAT(log[1].text, HasSubstr("FROM `coin` WHERE `coin`.`id` IN (?, ?, ?)"));
  EXPECT_EQ(ArgsText(log[1].args), "[5, 3, 7]");
  EXPECT_EQ((*cas)[0]->Edges.Coin, (*cas)[2]->Edges.Coin) << "one record per coin";
  EXPECT_EQ((*cas)[1]->Edges.Coin, (*cas)[4]->Edges.Coin);
  EXPECT_EQ((*cas)[3]->Edges.Coin->Name, "c7");
  EXPECT_EQ((*cas)[0]->Edges.Algorithm, nullptr) << "not requested";
}

TEST_F(EagerTest, NoOwnersMeansNoLoaderAndMissingTargetsLeaveEmptySlots) {
  auto none = client_.Process.Query().Where(process::ID(99)).WithDevices().WithMinerVersion().All();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Two edges were requested, yet only the process query ran: without owners there are no keys to
  // load by.
  EXPECT_EQ(Statements().size(), 1u);

  auto first = client_.Process.Query().Where(process::ID(99)).WithDevices().First();
  EXPECT_TRUE(IsNotFound(first));

  // The nested conditions exclude the target: the slot stays empty, no error.
  auto cas = client_.CoinAlgorithm.Query()
                 .Where(coinalgorithm::ID(1))
                 .WithCoin([](CoinQuery& q) { q.Where(coin::Name("nope")); })
                 .All();
  ASSERT_TRUE(cas.has_value());
  ASSERT_EQ(cas->size(), 1u);
  // Coin algorithm 1 does point at coin 5, but that coin is named c5 and the nested condition
  // drops it. A null slot therefore means either that the edge was not requested or that no target
  // matched.
  EXPECT_EQ((*cas)[0]->Edges.Coin, nullptr);

  // One-to-many: every owner gets a list, empty when nothing matches.
  auto computers = client_.Computer.Query().Order(Asc("id")).WithNetworkCards().All();
  ASSERT_TRUE(computers.has_value());
  EXPECT_EQ((*computers)[0]->Edges.NetworkCards.size(), 2u);
  EXPECT_TRUE((*computers)[1]->Edges.NetworkCards.empty());
}

TEST_F(EagerTest, OwnerConditionsDoNotNarrowTheLoadedEdge) {
  // The condition on card bb only picks computer 1. The cards are then loaded by a separate
  // statement for that computer, so card aa comes back too.
  auto c = client_.Computer.Query()
               .Where(computer::HasNetworkCardsWith(networkcard::MACAddressIn({"bb"})))
               .WithNetworkCards()
               .First();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Edges.NetworkCards.size(), 2u);
}

TEST_F(EagerTest, ManyToManySharesOneRecordPerTargetAndLoadsItsEdgesOnce) {
  auto processes = client_.Process.Query()
                       .Order(Asc("id"))
                       .WithDevices([](DeviceQuery& q) { q.WithType(); })
                       .All();
  ASSERT_TRUE(processes.has_value()) << processes.error().Message();
  auto log = Statements();
  // One statement each for the processes, their devices and the types of those devices, however
  // many rows each level has.
  ASSERT_EQ(log.size(), 3u);
  // The junction's process_id leads the row so that the loader can tell which process a device
  // belongs to. The rows here pair 10 with 3, 11 with 5 and 11 with 3, so device 3 arrives twice
  // and must still end up as one record.
  EXPECT_THAT(log[1].text, StartsWith("SELECT `process_device`.`process_id`, `device`.`id`"));
  EXPECT_THAT(log[1].text, HasSubstr("JOIN `process_device` ON `device`.`id` = "
                                     "`process_device`.`device_id` WHERE "
                                     "`process_device`.`process_id` IN (?, ?)"));
  EXPECT_THAT(log[1].text, testing::Not(HasSubstr("DISTINCT")));
  EXPECT_EQ(ArgsText(log[2].args), "[2]") << "device type 2 once, for both devices";

  const auto& p10 = (*processes)[0]->Edges.Devices;
  const auto& p11 = (*processes)[1]->Edges.Devices;
  ASSERT_EQ(p10.size(), 1u);
  ASSERT_EQ(p11.size(), 2u);
  // The device load was given no order, so device 3 is looked up by id and not by its position in
  // the list.
  auto d3 = std::find_if(p11.begin(), p11.end(), [](const auto& d) { return d->ID == 3; });
  ASSERT_NE(d3, p11.end());
  EXPECT_EQ(p10[0], *d3) << "device 3 is one record in both lists";
  EXPECT_EQ(p10[0]->Edges.Type->Name, "gpu");
}

TEST_F(EagerTest, LoadsOverManyOwnersPairEveryOwnerWithItsOwnTargets) {
  // Forty processes (more than a short list is scanned for), each with two
  // of forty devices that it shares with its neighbours, and one of three
  // miner versions in turn.
  constexpr int kProcesses = 40;
  // Versions 2 and 3 join the seeded version 1, which gives the three that the processes take in
  // turn.
  std::string rows =
      "INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, "
      "`download_url`, `download_size`, `miner_id`) VALUES (2, '2', 0, '', '', 0, 1), "
      "(3, '3', 0, '', '', 0, 1);\n";
  // Devices get ids 1000 to 1039 and processes 100 to 139, clear of the seeded ids. Versions
  // follow 1 + (i + 2) % 3, so processes 100, 101 and 102 use 3, 1 and 2; a loader that sorted its
  // keys would not produce that order of arguments.
  for (int i = 0; i < kProcesses; ++i) {
    rows += fmt::format(
        "INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`) VALUES "
        "({}, 'd{}', 2, 2, {});\n",
        1000 + i, i, 1 + i % 2);
    rows += fmt::format(
        "INSERT INTO `process` (`id`, `created_at`, `miner_version_id`, "
        "`algorithm_combination_id`, `reading_id`) VALUES ({}, 1, {}, 1, 2);\n",
        100 + i, 1 + (i + 2) % 3);
  }
  // Written later device first, so that the load's own ordering shows.
  for (int i = 0; i < kProcesses; ++i) {
    // Process 100 gets devices 1001 and 1000. The modulo closes the ring: process 139 gets 1000
    // and 1039, so each new device has exactly two processes.
    rows += fmt::format(
        "INSERT INTO `process_device` (`process_id`, `device_id`) VALUES ({0}, {2}), ({0}, {1});\n",
        100 + i, 1000 + i, 1000 + (i + 1) % kProcesses);
  }
  db_.Exec(rows);
  ClearLog();

  // The seeded processes belong to reading 1, so filtering on reading 2 leaves just the forty new
  // ones. Ordering by id lets the loop below derive the expected values from the index.
  auto processes = client_.Process.Query()
                       .Where(FieldEQ<Process>("reading_id", int64_t{2}))
                       .Order(Asc("id"))
                       .WithMinerVersion()
                       .WithProcessDevices()
                       .WithDevices([](DeviceQuery& q) { q.WithVendor(); })
                       .All();
  ASSERT_TRUE(processes.has_value()) << processes.error().Message();
  ASSERT_EQ(processes->size(), static_cast<size_t>(kProcesses));
  auto log = Statements();
  // One statement each for processes, miner versions, process devices, devices and vendors. Forty
  // owners add none.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(ArgsText(log[1].args), "[3, 1, 2]") << "distinct keys, in order of first appearance";

  // Holds the first address seen for each device id. The raw pointers stay valid because the query
  // result keeps the records alive.
  std::map<int64_t, const Device*> device_records;
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(fmt::format("process {}", 100 + i));
    const Process& p = *(*processes)[i];
    ASSERT_EQ(p.ID, 100 + i);
    ASSERT_NE(p.Edges.MinerVersion, nullptr);
    EXPECT_EQ(p.Edges.MinerVersion->ID, 1 + (i + 2) % 3);
    // Versions repeat every three processes, so process i and process i + 3 must point at the same
    // record. The bound stops the last three from reading past the end.
    if (i + 3 < kProcesses) {
      EXPECT_EQ(p.Edges.MinerVersion, (*processes)[i + 3]->Edges.MinerVersion);
    }

    const int64_t mine = 1000 + i;
    const int64_t next = 1000 + (i + 1) % kProcesses;
    std::vector<int64_t> rows_devices;
    for (const auto& pd : p.Edges.ProcessDevices) {
      EXPECT_EQ(pd->ProcessID, p.ID);
      rows_devices.push_back(pd->DeviceID);
    }
    // Process devices come sorted by device id. Min and max matter only for process 139, whose own
    // device 1039 comes after its neighbour 1000.
    EXPECT_THAT(rows_devices, ElementsAre(std::min(mine, next), std::max(mine, next)));

    std::vector<int64_t> devices;
    for (const auto& d : p.Edges.Devices) {
      devices.push_back(d->ID);
      ASSERT_NE(d->Edges.Vendor, nullptr);
      EXPECT_EQ(d->Edges.Vendor->ID, 1 + (d->ID - 1000) % 2);
      // emplace leaves an existing entry alone, so the second process that lists a device is
      // compared with the address stored by the first.
      auto [it, added] = device_records.emplace(d->ID, d.get());
      EXPECT_EQ(it->second, d.get()) << "one record per device, shared by its processes";
    }
    // Unlike the process devices above, this edge has no promised order, so only the membership is
    // checked.
    EXPECT_THAT(devices, testing::UnorderedElementsAre(mine, next));
  }
  // Eighty list entries come down to forty records.
  EXPECT_EQ(device_records.size(), static_cast<size_t>(kProcesses));
}

TEST_F(EagerTest, ProcessDevicesComeInAscendingDeviceId) {
  // Process 11's rows were written device 5 first.
  auto p = client_.Process.Query().Where(process::ID(11)).WithProcessDevices().First();
  ASSERT_TRUE(p.has_value());
  std::vector<int64_t> devices;
  for (const auto& pd : (*p)->Edges.ProcessDevices) devices.push_back(pd->DeviceID);
  EXPECT_THAT(devices, ElementsAre(3, 5));
  // The query asked for no order, so the sorting belongs to the edge's own load and is done by the
  // database.
  EXPECT_THAT(Statements()[1].text, testing::EndsWith("ORDER BY `process_device`.`device_id` ASC"));
}

TEST_F(EagerTest, MainLoopProcessQueryIsTenStatementsInEdgeOrder) {
  // Statements follow the order of the edges in the entity and not the order of the With calls,
  // and each edge finishes its nested loads before the next one starts. That is why miner comes
  // before algorithm_combination, and coin before algorithm although WithAlgorithm was called
  // first.
  auto processes =
      client_.Process.Query()
          .Where(process::DeadAtIsNil())
          // requested out of edge order on purpose
          .WithDevices([](DeviceQuery& q) { q.WithVendor().WithType(); })
          .WithAlgorithmCombination([](AlgorithmCombinationQuery& q) {
            q.WithCoinAlgorithms([](CoinAlgorithmQuery& c) { c.WithAlgorithm().WithCoin(); });
          })
          .WithMinerVersion([](MinerVersionQuery& q) { q.WithMiner(); })
          .All();
  ASSERT_TRUE(processes.has_value()) << processes.error().Message();
  std::vector<std::string> tables;
  for (const auto& s : Statements()) {
    // Reduces each statement to its table name, plus the joined table if there is one. Both search
    // strings are seven characters long, backtick included, so adding 7 lands on the first letter
    // of the name.
    auto from = s.text.find(" FROM `");
    auto end = s.text.find('`', from + 7);
    std::string table = s.text.substr(from + 7, end - from - 7);
    auto join = s.text.find(" JOIN `");
    if (join != std::string::npos) {
      table += fmt::format("+{}", s.text.substr(join + 7, s.text.find('`', join + 7) - join - 7));
    }
    tables.push_back(table);
  }
  EXPECT_THAT(tables, ElementsAre("process", "miner_version", "miner", "algorithm_combination",
                                  "coin_algorithm+algorithm_combination_element", "coin",
                                  "algorithm", "device+process_device", "device_type", "vendor"));
  const Process& p11 = *(*processes)[1];
  EXPECT_EQ(p11.Edges.MinerVersion->Edges.Miner->Name, "xmrig");
  // Process 11 uses combination 2, whose two elements lead to coin algorithms 3 and 4.
  ASSERT_EQ(p11.Edges.AlgorithmCombination->Edges.CoinAlgorithms.size(), 2u);
  EXPECT_NE(p11.Edges.AlgorithmCombination->Edges.CoinAlgorithms[0]->Edges.Coin, nullptr);
  EXPECT_EQ(p11.Edges.Devices.size(), 2u);
}

TEST_F(EagerTest, FailingNestedStatementFailsTheWholeQuery) {
  auto processes = client_.Process.Query()
                       .WithMinerVersion([](MinerVersionQuery& q) { q.Order(Asc("nope")); })
                       .WithDevices()
                       .All();
  ASSERT_FALSE(processes.has_value());
  EXPECT_EQ(processes.error().Message(),
            "store: unknown column \"nope\" for table \"miner_version\"");
  // The process query is the single statement sent. The unknown column is found while the miner
  // version load is being built, so that load never reaches the database.
  EXPECT_EQ(Statements().size(), 1u) << "the later edges do not load";
}

TEST_F(EagerTest, RunningABuilderLeavesItAsItWas) {
  auto q = client_.CoinAlgorithm.Query().Where(coinalgorithm::ID(1)).WithCoin();
  auto a = q.All();
  auto b = q.All();
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto log = Statements();
  // Each run sends two statements, the main query and the coin load. Later indexes follow from
  // this: First takes 4 and 5, the next All 6 and 7, Only 8 and 9, and the last All 10 and 11.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].text, log[3].text) << "the key condition went on a copy";
  EXPECT_EQ(ArgsText(log[3].args), "[5]");
  ASSERT_TRUE(q.First().has_value());
  EXPECT_THAT(Statements()[4].text, testing::EndsWith("LIMIT 1"));
  ASSERT_TRUE(q.All().has_value());
  EXPECT_THAT(Statements()[6].text, testing::Not(HasSubstr("LIMIT")));
  ASSERT_TRUE(q.Only().has_value());
  // Two rows are enough to tell a single match from several, so Only asks for no more. Like the
  // limit of First, this one must not stay in the builder for the All that follows.
  EXPECT_THAT(Statements()[8].text, testing::EndsWith("LIMIT 2"));
  EXPECT_EQ(ArgsText(Statements()[9].args), "[5]") << "the loads of a single record";
  ASSERT_TRUE(q.All().has_value());
  EXPECT_THAT(Statements()[10].text, testing::Not(HasSubstr("LIMIT")));
  EXPECT_EQ(Statements()[11].text, log[1].text);
}

TEST_F(EagerTest, TraversalsFromARecord) {
  // Descending id picks reading 2. It leads to process device readings 1 and 2, and those to
  // hashrates 100, 200 and 300; the 400 hangs on reading 1 and must not appear.
  auto reading = client_.Reading.Query().Order(Desc("id")).First();
  ASSERT_TRUE(reading.has_value());
  ClearLog();

  auto cars = (*reading)
                  ->QueryProcessDeviceReadings()
                  .QueryCoinAlgorithmReadings()
                  .WithCoinAlgorithm([](CoinAlgorithmQuery& q) { q.WithCoin().WithAlgorithm(); })
                  .Order(Asc("id"))
                  .All();
  ASSERT_TRUE(cars.has_value()) << cars.error().Message();
  std::vector<int64_t> hashrates;
  for (const auto& c : *cars) hashrates.push_back(c->Hashrate);
  EXPECT_THAT(hashrates, ElementsAre(100, 200, 300));
  auto log = Statements();
  // Both hops of the traversal make one statement, with the first hop as a subquery. The other
  // three load the coin algorithms, their coins and their algorithms.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_THAT(log[0].text, StartsWith("SELECT DISTINCT `coin_algorithm_reading`.`id`"));
  EXPECT_THAT(log[0].text,
              HasSubstr("JOIN (SELECT `process_device_reading`.`id` FROM `process_device_reading` "
                        "WHERE `process_device_reading`.`reading_id` = ?) AS `t1` ON "
                        "`coin_algorithm_reading`.`process_device_reading_id` = `t1`.`id`"));
  EXPECT_EQ(ArgsText(log[0].args), "[2]");

  ClearLog();
  auto process = client_.Process.Query().Where(process::ID(11)).First();
  ASSERT_TRUE(process.has_value());
  auto devices = (*process)->QueryDevices().WithVendor().Order(Asc("id")).All();
  ASSERT_TRUE(devices.has_value());
  std::vector<int64_t> ids;
  for (const auto& d : *devices) ids.push_back(d->ID);
  EXPECT_THAT(ids, ElementsAre(3, 5));
  EXPECT_EQ((*devices)[1]->Edges.Vendor->Name, "nvidia");

  auto combination = client_.AlgorithmCombination.Query().Where(algorithmcombination::ID(2)).First();
  ASSERT_TRUE(combination.has_value());
  // In combination 2, element 1 has order 1 and coin algorithm 4, while element 2 has order 0 and
  // coin algorithm 3. Sorting by `order` thus gives 3 and then 4, the reverse of id order.
  auto elements = (*combination)
                      ->QueryAlgorithmCombinationElements()
                      .WithCoinAlgorithm()
                      .Order(Asc("order"))
                      .All();
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[0]->CoinAlgorithmID, 3);
  EXPECT_EQ((*elements)[1]->Edges.CoinAlgorithm->ID, 4);

  // Reading 1 exists but has no device readings. First on the traversal therefore reports not
  // found, naming the table of the target and not that of the source.
  auto empty = client_.Reading.Query().Where(FieldEQ<Reading>("id", 1)).First();
  ASSERT_TRUE(empty.has_value());
  auto none = (*empty)->QueryDeviceReadings().First();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "store: device_reading not found");
}

// Keeps the order of the records, so callers that compare with a fixed sequence also check the
// order of the result.
std::vector<int64_t> Ids(const auto& records) {
  std::vector<int64_t> ids;
  for (const auto& r : records) ids.push_back(r->ID);
  return ids;
}

TEST_F(EagerTest, ManyToManyTraversalsFromEitherSideWithConditions) {
  auto process = client_.Process.Query().Where(process::ID(11)).First();
  ASSERT_TRUE(process.has_value());
  // The link's value and the caller's condition are bound in statement
  // order: process 11 and vendor 2 must not trade places.
  for (auto query : {(*process)->QueryDevices(), client_.Process.QueryDevices(*process)}) {
    auto nvidia = query.Where(device::VendorIDIn({2})).All();
    ASSERT_TRUE(nvidia.has_value()) << nvidia.error().Message();
    // Process 11 has devices 3 and 5, and only 5 is from vendor 2. With the two values swapped,
    // the query would look for process 2, which does not exist, and return nothing.
    EXPECT_THAT(Ids(*nvidia), ElementsAre(5));
  }

  // From the device's side the junction's columns swap roles.
  struct Case {
    int64_t device;
    std::vector<int64_t> processes;
  };
  for (const Case& c : {Case{3, {10, 11}}, Case{5, {11}}, Case{8, {}}}) {
    auto device = client_.Device.Query().Where(device::ID(c.device)).First();
    ASSERT_TRUE(device.has_value());
    // Names the target type first and the source type second, with the edge given by its name. The
    // order by id is needed because the whole list is compared, as with 10 and 11 for device 3.
    auto processes = Traverse<Process, Device>(*device, "processes").Order(Asc("id")).All();
    ASSERT_TRUE(processes.has_value()) << processes.error().Message();
    EXPECT_EQ(Ids(*processes), c.processes) << "device " << c.device;
  }
}

TEST_F(EagerTest, SubClientTraversalsReadTheirRecordWhenTheyRun) {
  auto combination =
      client_.AlgorithmCombination.Query().Where(algorithmcombination::ID(2)).First();
  auto miner = client_.Miner.Query().First();
  ASSERT_TRUE(combination.has_value() && miner.has_value());
  auto coin_algorithms =
      client_.AlgorithmCombination.QueryCoinAlgorithms(*combination).Order(Asc("id")).All();
  auto elements = client_.AlgorithmCombination.QueryAlgorithmCombinationElements(*combination)
                      .Order(Asc("id"))
                      .All();
  auto versions = client_.Miner.QueryMinerVersions(*miner).All();
  ASSERT_TRUE(coin_algorithms.has_value() && elements.has_value() && versions.has_value());
  EXPECT_THAT(Ids(*coin_algorithms), ElementsAre(3, 4));
  EXPECT_THAT(Ids(*elements), ElementsAre(1, 2));
  EXPECT_THAT(Ids(*versions), ElementsAre(1));

  auto newest = client_.Reading.Query().Order(Desc("id")).First();
  ASSERT_TRUE(newest.has_value());
  // A separate copy of the record, so that its id can be changed below without touching the one
  // the query returned.
  auto reading = std::make_shared<Reading>(**newest);
  // Both traversals must be built before the id changes, or they could not differ. This one is
  // given the shared record and reads the id at run time, while the next one takes the id when it
  // is created.
  auto live = client_.Reading.QueryProcessDeviceReadings(reading).Order(Asc("id"));
  auto copied = reading->QueryProcessDeviceReadings().Order(Asc("id"));
  reading->ID = 1;  // reading 1 holds process device reading 3 only
  auto from_live = live.All();
  auto from_copy = copied.All();
  ASSERT_TRUE(from_live.has_value() && from_copy.has_value());
  EXPECT_THAT(Ids(*from_live), ElementsAre(3)) << "the id as it is when the query runs";
  EXPECT_THAT(Ids(*from_copy), ElementsAre(1, 2)) << "a record's own traversal keeps its id";
  // Built after the change, so it asks for reading 1, which has no device readings; an empty list
  // is a success here.
  auto readings = client_.Reading.QueryDeviceReadings(reading).All();
  ASSERT_TRUE(readings.has_value());
  EXPECT_TRUE(readings->empty());
}

TEST_F(EagerTest, TraversalFailuresSendNothing) {
  auto reading = client_.Reading.Query().Order(Desc("id")).First();
  ASSERT_TRUE(reading.has_value());
  ClearLog();
  // The bad column is not reported at this point. The builder carries it into the next hop, and
  // the error comes out of All, naming the table of the source and not that of the final target.
  auto bad_source = (*reading)->QueryProcessDeviceReadings().Order(Desc("nope"));
  auto cars = bad_source.QueryCoinAlgorithmReadings().All();
  ASSERT_FALSE(cars.has_value());
  EXPECT_EQ(cars.error().Message(),
            "store: unknown column \"nope\" for table \"process_device_reading\"");
  EXPECT_TRUE(Statements().empty());

  Process unsaved;  // built in memory: no database handle
  // Process 10 exists in the database, so the failure below comes from the missing handle and not
  // from a missing row.
  unsaved.ID = 10;
  auto devices = unsaved.QueryDevices().All();
  ASSERT_FALSE(devices.has_value());
  EXPECT_THAT(devices.error().Message(), StartsWith("store: "));
  // A null record can be passed in; the error waits until the query runs.
  auto none = client_.Process.QueryDevices(nullptr).All();
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), StartsWith("store: "));
  EXPECT_TRUE(Statements().empty());
}

}  // namespace
}  // namespace store
