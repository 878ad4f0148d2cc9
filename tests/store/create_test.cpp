// Create builders: required columns, the INSERT they send, the record they
// hand back, constraint failures, the pools of a new process, the sealed
// login token, and that no save leaves the write lock behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

#include "daemon/store/core/seal.h"
#include "tests/support/record_text.h"
#include "tests/support/store_fixture.h"

namespace store {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ArgsText;
using testing_support::Render;
using testing_support::WriteLockFree;


Status AsStatus(const auto& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

sql::Value Sample(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return int64_t{1};
    case ColumnType::kText:
      return std::string("x");
    case ColumnType::kReal:
      return 1.5;
    case ColumnType::kBool:
      return true;
  }
  return {};
}

// Seals through the key file and counts the seals.
class CountingSealer : public platform::DataProtection {
 public:
  explicit CountingSealer(std::shared_ptr<platform::DataProtection> inner)
      : inner_(std::move(inner)) {}
  tolvane::Result<std::string> Seal(std::string_view plain) override {
    ++seals;
    return inner_->Seal(plain);
  }
  tolvane::Result<std::string> Unseal(std::string_view sealed) override {
    return inner_->Unseal(sealed);
  }
  std::atomic<int> seals = 0;

 private:
  std::shared_ptr<platform::DataProtection> inner_;
};

class CreateTest : public testing_support::StoreTest {
 protected:
  // Rows of a statement run outside the log, cells joined by "|".
  std::vector<std::string> Rows(const std::string& query) {
    return testing_support::FileRows(db_.Path(), query);
  }

  bool LockFree() { return WriteLockFree(db_.Path()); }

  // The created record, after checking that it equals its row read back,
  // carries the client's database and left the write lock free.
  template <class R>
  std::shared_ptr<R> Stored(Result<std::shared_ptr<R>> created) {
    if (!created)
      throw std::runtime_error(std::string(Entity<R>::Name) + ": " + created.error().Message());
    auto back =
        EntityClient<R>(client_.config).Query().Where(FieldEQ<R>("id", (*created)->ID)).First();
    if (!back) throw std::runtime_error(back.error().Message());
    EXPECT_EQ(Render(**created), Render(**back)) << Entity<R>::Name;
    EXPECT_EQ((*created)->config.db, client_.config.db) << Entity<R>::Name;
    EXPECT_TRUE(LockFree()) << Entity<R>::Name;
    return *created;
  }

  // Leaving out required[k] (alone, or with every later one) fails for it,
  // before any statement; with all of them set the save passes the check.
  template <class R>
  void ExpectRequired(std::vector<std::string_view> required) {
    SCOPED_TRACE(Entity<R>::Name);
    auto filled = [&](size_t from, bool only) {
      auto b = EntityClient<R>(client_.config).Create();
      for (size_t k = 0; k < required.size(); ++k) {
        if (k == from || (!only && k > from)) continue;
        for (size_t i = 0; i < Entity<R>::Columns.size(); ++i) {
          if (Entity<R>::Columns[i].name == required[k]) {
            b.mutation().Set(i, Sample(Entity<R>::Columns[i].Type()));
          }
        }
      }
      return b;
    };
    ClearLog();
    for (size_t k = 0; k < required.size(); ++k) {
      for (bool only : {true, false}) {
        auto saved = filled(k, only).Save();
        ASSERT_FALSE(saved.has_value()) << required[k];
        const Error& err = saved.error();
        EXPECT_EQ(err.Message(), fmt::format("store: missing required field \"{}.{}\"",
                                             Entity<R>::Name, required[k]));
        ASSERT_NE(err.Find<ValidationError>(), nullptr);
        EXPECT_EQ(err.Find<ValidationError>()->Name, required[k]);
      }
    }
    EXPECT_TRUE(Statements().empty());
    auto all_set = filled(required.size(), true).Save();
    if (!all_set) {
      const Error& err = all_set.error();
      EXPECT_EQ(err.Find<ValidationError>(), nullptr) << err.Message();
    }
    EXPECT_TRUE(LockFree());
  }
};

TEST_F(CreateTest, WriteLockProbeSeesAHeldLock) {
  auto tx = db_.Db().Begin();
  ASSERT_TRUE(tx.has_value());
  EXPECT_FALSE(LockFree());
  ASSERT_TRUE(tx->Rollback().has_value());
  EXPECT_TRUE(LockFree());
}

TEST_F(CreateTest, EveryRequiredColumnIsCheckedInColumnOrder) {
  ExpectRequired<Algorithm>({"name"});
  ExpectRequired<AlgorithmCombination>({});
  ExpectRequired<AlgorithmCombinationElement>(
      {"algorithm_combination_id", "coin_algorithm_id", "order"});
  ExpectRequired<AlgorithmCombinationImplementation>(
      {"miner_version_id", "algorithm_combination_id"});
  ExpectRequired<Balance>({"user_id", "total", "withdrawable", "updated_at"});
  ExpectRequired<BenchmarkReset>({"reading_id"});
  ExpectRequired<Bus>({"name"});
  ExpectRequired<Coin>({"name"});
  ExpectRequired<CoinAlgorithm>({"coin_id", "algorithm_id"});
  ExpectRequired<CoinAlgorithmProfitability>({"coin_algorithm_id", "profitability", "updated_at"});
  ExpectRequired<CoinAlgorithmReading>(
      {"process_device_reading_id", "coin_algorithm_id", "hashrate"});
  ExpectRequired<Computer>({"user_id", "created_at"});
  ExpectRequired<Currency>({"name"});
  ExpectRequired<CurrencyRate>({"currency_id", "rate", "updated_at"});
  ExpectRequired<Device>({"computer_id", "type_id", "vendor_id", "name"});
  ExpectRequired<DeviceAlgorithmCombinationConfiguration>(
      {"device_id", "algorithm_combination_id"});
  ExpectRequired<DeviceAlgorithmCombinationMinerConfiguration>(
      {"device_id", "algorithm_combination_id", "miner_id"});
  ExpectRequired<DeviceConfiguration>({"device_id"});
  ExpectRequired<DeviceFamily>({"device_type_id", "vendor_id"});
  ExpectRequired<DeviceReading>({"reading_id", "device_id", "bus_id", "address"});
  ExpectRequired<DeviceType>({"name"});
  ExpectRequired<Miner>({"name", "updated_at"});
  ExpectRequired<MinerVersion>(
      {"miner_id", "version", "published_at", "description", "download_url", "download_size"});
  ExpectRequired<NetworkCard>({"computer_id", "created_at", "mac_address"});
  ExpectRequired<Pool>({"computer_id", "coin_algorithm_id", "host", "updated_at", "port",
                        "ssl_port", "wallet", "worker", "password"});
  ExpectRequired<Process>(
      {"miner_version_id", "algorithm_combination_id", "reading_id", "created_at"});
  ExpectRequired<ProcessDevice>({"process_id", "device_id"});
  ExpectRequired<ProcessDeviceReading>({"reading_id", "process_device_id"});
  ExpectRequired<Reading>({"timestamp", "computer_id"});
  ExpectRequired<Session>({"user_id", "created_at"});
  ExpectRequired<Support>({"algorithm_combination_implementation_id", "device_family_id"});
  ExpectRequired<User>({"username", "created_at"});
  ExpectRequired<Vendor>({"name"});
}

TEST_F(CreateTest, NamedSettersFeedTheCheck) {
  auto process =
      client_.Process.Create().SetMinerVersionID(1).SetAlgorithmCombinationID(1).SetCreatedAt(1);
  auto missing = process.Save();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "store: missing required field \"Process.reading_id\"");
  auto version = client_.MinerVersion.Create()
                     .SetMinerID(1)
                     .SetVersion("1")
                     .SetPublishedAt(1)
                     .SetDownloadURL("https://example.com/m.zip")
                     .Save();
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().Message(),
            "store: missing required field \"MinerVersion.description\"");
  auto pool = client_.Pool.Create().SetComputerID(1).SetCoinAlgorithmID(1).Save();
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().Find<ValidationError>()->Name, "host");
  EXPECT_TRUE(Statements().empty());
  EXPECT_FALSE(process.mutation().ID().has_value());
  EXPECT_FALSE(process.mutation().Done());
}

// The daemon's own order of creates, from the user to the readings: each
// record handed back equals its row read back.
TEST_F(CreateTest, EveryCreateHandsBackItsRowAsStored) {
  auto user = Stored(client_.User.Create().SetUsername("ann").SetCreatedAt(1000).Save());
  auto computer = Stored(client_.Computer.Create()
                             .SetUserID(user->ID)
                             .SetCreatedAt(1001)
                             .SetName("rig")
                             .SetSystemManufacturer("")
                             .SetSystemUUID("uuid-1")
                             .Save());
  EXPECT_EQ(computer->ServerComputerID, 0);
  EXPECT_FALSE(computer->IPCountry.has_value());
  EXPECT_THAT(Rows("SELECT typeof(system_manufacturer), server_computer_id, ip_country FROM "
                   "computer"),
              ElementsAre("text|NULL|NULL"));
  Stored(client_.NetworkCard.Create()
             .SetComputer(*computer)
             .SetMACAddress("aa:bb")
             .SetCreatedAt(1002)
             .Save());

  auto type = Stored(client_.DeviceType.Create().SetID(2).SetName("gpu").Save());
  EXPECT_EQ(type->ID, 2);
  auto vendor = Stored(client_.Vendor.Create().SetName("nvidia").SetID(4).Save());
  auto bus = Stored(client_.Bus.Create().SetID(1).SetName("pci").Save());
  auto bare = Stored(client_.Device.Create()
                         .SetComputer(*computer)
                         .SetTypeID(type->ID)
                         .SetVendor(*vendor)
                         .SetName("cpu")
                         .Save());
  EXPECT_FALSE(bare->UUID || bare->PciClassCode || bare->MemorySize || bare->Integrated);
  auto device = Stored(client_.Device.Create()
                           .SetComputerID(computer->ID)
                           .SetType(*type)
                           .SetVendorID(vendor->ID)
                           .SetName("gpu")
                           .SetNillableMemorySize(int64_t{8} << 30)
                           .SetNillablePciVendorID(0x10de)
                           .SetNillableUUID(std::nullopt)
                           .SetNillableIntegrated(false)
                           .Save());
  EXPECT_GT(device->ID, bare->ID);
  EXPECT_EQ(device->Integrated, std::optional<bool>(false));
  EXPECT_FALSE(device->UUID.has_value());
  auto config = Stored(client_.DeviceConfiguration.Create()
                           .SetDeviceID(device->ID)
                           .SetNillableDisabled(false)
                           .Save());
  EXPECT_EQ(config->Disabled, std::optional<bool>(false));
  Stored(client_.DeviceConfiguration.Create().SetDeviceID(device->ID).Save());
  EXPECT_THAT(Rows("SELECT typeof(disabled), disabled FROM device_configuration ORDER BY id"),
              ElementsAre("integer|0", "null|NULL"));

  auto coin = Stored(client_.Coin.Create().SetID(5).SetName("c5").Save());
  auto algorithm = Stored(client_.Algorithm.Create().SetID(7).SetName("a7").Save());
  auto ca = Stored(
      client_.CoinAlgorithm.Create().SetID(9).SetAlgorithm(*algorithm).SetCoin(*coin).Save());
  auto combination = Stored(client_.AlgorithmCombination.Create().SetID(3).Save());
  auto element = Stored(client_.AlgorithmCombinationElement.Create()
                            .SetAlgorithmCombination(*combination)
                            .SetCoinAlgorithmID(ca->ID)
                            .SetOrder(0)
                            .Save());
  EXPECT_EQ(element->Order, 0);
  auto miner = Stored(client_.Miner.Create().SetID(1).SetName("xmrig").SetUpdatedAt(5).Save());
  auto version = Stored(client_.MinerVersion.Create()
                            .SetMiner(*miner)
                            .SetVersion("6.21.0")
                            .SetPublishedAt(1)
                            .SetDescription("")
                            .SetDownloadURL("https://example.com/m.zip")
                            .SetDownloadSize(123)
                            .Save());
  auto implementation = Stored(client_.AlgorithmCombinationImplementation.Create()
                                   .SetMinerVersion(*version)
                                   .SetAlgorithmCombination(*combination)
                                   .Save());
  auto family =
      Stored(client_.DeviceFamily.Create().SetID(11).SetDeviceTypeID(2).SetVendorID(4).Save());
  Stored(client_.Support.Create()
             .SetAlgorithmCombinationImplementation(*implementation)
             .SetDeviceFamily(*family)
             .Save());
  auto currency = Stored(client_.Currency.Create().SetID(1).SetName("USD").Save());
  Stored(client_.CurrencyRate.Create().SetCurrency(*currency).SetRate(1.25).SetUpdatedAt(7).Save());
  Stored(client_.Balance.Create()
             .SetUserID(user->ID)
             .SetTotal(0.5)
             .SetWithdrawable(0.25)
             .SetUpdatedAt(8)
             .Save());
  Stored(client_.CoinAlgorithmProfitability.Create()
             .SetCoinAlgorithm(*ca)
             .SetProfitability(1e-9)
             .SetUpdatedAt(9)
             .Save());
  auto tuning = Stored(client_.DeviceAlgorithmCombinationConfiguration.Create()
                           .SetDeviceID(device->ID)
                           .SetAlgorithmCombinationID(combination->ID)
                           .SetNillableFanSpeed(80)
                           .SetNillablePowerLimit(std::nullopt)
                           .Save());
  EXPECT_EQ(tuning->FanSpeed, std::optional<int64_t>(80));
  EXPECT_FALSE(tuning->PowerLimit.has_value());
  Stored(client_.DeviceAlgorithmCombinationMinerConfiguration.Create()
             .SetDeviceID(device->ID)
             .SetAlgorithmCombinationID(combination->ID)
             .SetMinerID(miner->ID)
             .SetNillableDisabled(true)
             .Save());

  auto reading = Stored(client_.Reading.Create().SetComputer(*computer).SetTimestamp(10).Save());
  auto sensors = Stored(client_.DeviceReading.Create()
                            .SetReading(*reading)
                            .SetDevice(*device)
                            .SetBus(*bus)
                            .SetAddress(0)
                            .SetNillableCoreTemperature(65)
                            .Save());
  EXPECT_FALSE(sensors->MemoryTemperature.has_value());
  auto pool = Stored(client_.Pool.Create()
                         .SetComputer(*computer)
                         .SetCoinAlgorithm(*ca)
                         .SetHost("pool.example.com")
                         .SetPort(3333)
                         .SetSslPort(443)
                         .SetWallet("wallet")
                         .SetWorker("rig")
                         .SetPassword("x")
                         .SetUpdatedAt(11)
                         .Save());
  auto process = Stored(client_.Process.Create()
                            .SetMinerVersion(*version)
                            .SetAlgorithmCombination(*combination)
                            .AddPools({pool})
                            .SetReading(*reading)
                            .SetCreatedAt(12)
                            .Save());
  EXPECT_EQ(process->Pid, 0);
  EXPECT_FALSE(process->StoppedAt.has_value());
  EXPECT_TRUE(process->Edges.Pools.empty());
  EXPECT_EQ(process->Edges.MinerVersion, nullptr);
  auto process_device = Stored(client_.ProcessDevice.Create()
                                   .SetProcess(*process)
                                   .SetDeviceID(device->ID)
                                   .SetNillablePowerLimit(200)
                                   .Save());
  auto pdr = Stored(client_.ProcessDeviceReading.Create()
                        .SetReading(*reading)
                        .SetProcessDevice(*process_device)
                        .Save());
  Stored(client_.CoinAlgorithmReading.Create()
             .SetProcessDeviceReading(*pdr)
             .SetCoinAlgorithm(*ca)
             .SetHashrate(123456789)
             .Save());
  auto reset = Stored(client_.BenchmarkReset.Create().SetReading(*reading).Save());
  auto chosen = Stored(client_.BenchmarkReset.Create().SetID(50).SetReading(*reading).Save());
  EXPECT_EQ(chosen->ID, 50);
  EXPECT_NE(reset->ID, 50);
  auto session = Stored(
      client_.Session.Create().SetUser(*user).SetCreatedAt(13).SetAuthToken("token-1").Save());
  EXPECT_EQ(session->AuthToken, "token-1");
  EXPECT_EQ(session->EndedAt, 0);
  EXPECT_THAT(Rows("SELECT ended_at FROM session"), ElementsAre("NULL"));
}

TEST_F(CreateTest, InsertNamesPlainColumnsThenForeignKeysThenTheCallersID) {
  db_.Exec(R"(INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1);
INSERT INTO `coin` (`id`, `name`) VALUES (5, 'c5');
INSERT INTO `algorithm` (`id`, `name`) VALUES (7, 'a7');
INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 1, 1);
INSERT INTO `bus` (`id`, `name`) VALUES (1, 'pci');
INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'gpu');
INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd');
INSERT INTO `device` (`id`, `name`, `computer_id`, `type_id`, `vendor_id`) VALUES (1, 'g', 1, 1, 1);
INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 1, 1);
)");
  ClearLog();
  struct Case {
    std::function<Status()> save;
    std::string text;
    std::string args;
  };
  const std::vector<Case> cases = {
      {[&] {
         return AsStatus(
             client_.CoinAlgorithm.Create().SetID(9).SetAlgorithmID(7).SetCoinID(5).Save());
       },
       "INSERT INTO `coin_algorithm` (`coin_id`, `algorithm_id`, `id`) VALUES (?, ?, ?)",
       "[5, 7, 9]"},
      {[&] {
         return AsStatus(
             client_.Session.Create().SetAuthToken("t").SetUserID(1).SetCreatedAt(3).Save());
       },
       "INSERT INTO `session` (`created_at`, `auth_token`, `user_id`) VALUES (?, ?, ?) RETURNING "
       "`id`",
       ""},
      {[&] {
         return AsStatus(client_.Pool.Create()
                             .SetPassword("p")
                             .SetWorker("w")
                             .SetWallet("wa")
                             .SetSslPort(443)
                             .SetPort(80)
                             .SetUpdatedAt(2)
                             .SetHost("h")
                             .SetCoinAlgorithmID(9)
                             .SetComputerID(1)
                             .Save());
       },
       "INSERT INTO `pool` (`host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, "
       "`password`, `computer_id`, `coin_algorithm_id`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
       "RETURNING `id`",
       "['h', 2, 80, 443, 'wa', 'w', 'p', 1, 9]"},
      {[&] {
         return AsStatus(client_.DeviceReading.Create()
                             .SetNillableFanSpeed(40)
                             .SetBusID(1)
                             .SetDeviceID(1)
                             .SetReadingID(1)
                             .SetAddress(3)
                             .SetNillableCoreTemperature(60)
                             .Save());
       },
       "INSERT INTO `device_reading` (`address`, `core_temperature`, `fan_speed`, `reading_id`, "
       "`device_id`, `bus_id`) VALUES (?, ?, ?, ?, ?, ?) RETURNING `id`",
       "[3, 60, 40, 1, 1, 1]"},
      {[&] { return AsStatus(client_.AlgorithmCombination.Create().SetID(4).Save()); },
       "INSERT INTO `algorithm_combination` (`id`) VALUES (?)", "[4]"},
      {[&] { return AsStatus(client_.AlgorithmCombination.Create().Save()); },
       "INSERT INTO `algorithm_combination` DEFAULT VALUES RETURNING `id`", "[]"},
      {[&] {
         return AsStatus(client_.AlgorithmCombinationElement.Create()
                             .SetOrder(0)
                             .SetCoinAlgorithmID(9)
                             .SetAlgorithmCombinationID(4)
                             .Save());
       },
       "INSERT INTO `algorithm_combination_element` (`order`, `algorithm_combination_id`, "
       "`coin_algorithm_id`) VALUES (?, ?, ?) RETURNING `id`",
       "[0, 4, 9]"},
  };
  for (const Case& c : cases) {
    ClearLog();
    Status saved = c.save();
    ASSERT_TRUE(saved.has_value()) << c.text << ": " << saved.error().Message();
    auto log = Statements();
    ASSERT_EQ(log.size(), 1u) << c.text;
    EXPECT_EQ(log[0].text, c.text);
    if (!c.args.empty()) {
      EXPECT_EQ(ArgsText(log[0].args), c.args) << c.text;
    }
  }
  EXPECT_THAT(Rows("SELECT id, `order` FROM algorithm_combination_element"), ElementsAre("1|0"));
  EXPECT_THAT(Rows("SELECT id FROM algorithm_combination ORDER BY id"), ElementsAre("4", "5"));
}

class CreateConstraintTest : public CreateTest {
 protected:
  void SetUp() override {
    db_.Exec(R"(INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1);
INSERT INTO `device_type` (`id`, `name`) VALUES (1, 'cpu');
INSERT INTO `vendor` (`id`, `name`) VALUES (1, 'amd');
INSERT INTO `coin` (`id`, `name`) VALUES (5, 'c5');
INSERT INTO `algorithm` (`id`, `name`) VALUES (7, 'a7');
INSERT INTO `coin_algorithm` (`id`, `coin_id`, `algorithm_id`) VALUES (9, 5, 7);
INSERT INTO `computer` (`id`, `created_at`, `user_id`) VALUES (1, 1, 1);
INSERT INTO `network_card` (`id`, `created_at`, `mac_address`, `computer_id`) VALUES (1, 1, 'aa', 1);
INSERT INTO `pool` (`id`, `host`, `updated_at`, `port`, `ssl_port`, `wallet`, `worker`, `password`, `computer_id`, `coin_algorithm_id`) VALUES (1, 'h1', 1, 1, 1, 'w', 'w', 'p', 1, 9), (2, 'h2', 1, 1, 1, 'w', 'w', 'p', 1, 9), (3, 'h3', 1, 1, 1, 'w', 'w', 'p', 1, 9);
INSERT INTO `miner` (`id`, `name`, `updated_at`) VALUES (1, 'xmrig', 1);
INSERT INTO `miner_version` (`id`, `version`, `published_at`, `description`, `download_url`, `download_size`, `miner_id`) VALUES (1, '1', 0, '', '', 0, 1);
INSERT INTO `algorithm_combination` (`id`) VALUES (1);
INSERT INTO `reading` (`id`, `timestamp`, `computer_id`) VALUES (1, 1, 1);
)");
    ClearLog();
  }

  std::vector<std::string> Counts() {
    return Rows(
        "SELECT (SELECT count(*) FROM device_type), (SELECT count(*) FROM vendor), (SELECT "
        "count(*) FROM user), (SELECT count(*) FROM network_card), (SELECT count(*) FROM "
        "coin_algorithm), (SELECT count(*) FROM pool), (SELECT count(*) FROM balance), (SELECT "
        "count(*) FROM benchmark_reset), (SELECT count(*) FROM process), (SELECT count(*) FROM "
        "process_pool)");
  }

  CreateBuilder<Process> NewProcess() {
    return client_.Process.Create()
        .SetMinerVersionID(1)
        .SetAlgorithmCombinationID(1)
        .SetReadingID(1)
        .SetCreatedAt(5);
  }
};

TEST_F(CreateConstraintTest, UniqueKeysAndForeignKeysFailAsConstraintErrors) {
  struct Case {
    std::string name;
    std::function<Status()> save;
    std::string db_message;
  };
  const std::vector<Case> cases = {
      {"taken fixed id",
       [&] { return AsStatus(client_.DeviceType.Create().SetID(1).SetName("gpu").Save()); },
       "UNIQUE constraint failed: device_type.id"},
      {"taken name",
       [&] { return AsStatus(client_.Vendor.Create().SetID(2).SetName("amd").Save()); },
       "UNIQUE constraint failed: vendor.name"},
      {"taken username",
       [&] { return AsStatus(client_.User.Create().SetUsername("ann").SetCreatedAt(2).Save()); },
       "UNIQUE constraint failed: user.username"},
      {"network card of a computer twice",
       [&] {
         return AsStatus(client_.NetworkCard.Create()
                             .SetComputerID(1)
                             .SetMACAddress("aa")
                             .SetCreatedAt(2)
                             .Save());
       },
       "UNIQUE constraint failed: network_card.computer_id, network_card.mac_address"},
      {"coin and algorithm under another id",
       [&] {
         return AsStatus(
             client_.CoinAlgorithm.Create().SetID(10).SetCoinID(5).SetAlgorithmID(7).Save());
       },
       "UNIQUE constraint failed: coin_algorithm.coin_id, coin_algorithm.algorithm_id"},
      {"pool host twice",
       [&] {
         return AsStatus(client_.Pool.Create()
                             .SetComputerID(1)
                             .SetCoinAlgorithmID(9)
                             .SetHost("h1")
                             .SetUpdatedAt(1)
                             .SetPort(1)
                             .SetSslPort(1)
                             .SetWallet("w")
                             .SetWorker("w")
                             .SetPassword("p")
                             .Save());
       },
       "UNIQUE constraint failed: pool.computer_id, pool.coin_algorithm_id, pool.host"},
      {"balance of a missing user",
       [&] {
         return AsStatus(client_.Balance.Create()
                             .SetUserID(99)
                             .SetTotal(1)
                             .SetWithdrawable(1)
                             .SetUpdatedAt(1)
                             .Save());
       },
       "FOREIGN KEY constraint failed"},
      {"benchmark reset of a missing reading",
       [&] { return AsStatus(client_.BenchmarkReset.Create().SetReadingID(99).Save()); },
       "FOREIGN KEY constraint failed"},
      {"process of a missing reading",
       [&] { return AsStatus(NewProcess().SetReadingID(99).Save()); },
       "FOREIGN KEY constraint failed"},
  };
  const auto before = Counts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status saved = c.save();
    ASSERT_FALSE(saved.has_value());
    const Error& err = saved.error();
    EXPECT_EQ(err.Message(), "store: constraint failed: " + c.db_message);
    ASSERT_NE(err.Find<ConstraintError>(), nullptr);
    EXPECT_EQ(err.Find<ConstraintError>()->msg, c.db_message);
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(err.Cause()->Message(), c.db_message) << "wraps the database's own error";
    EXPECT_FALSE(IsNotFound(err));
    EXPECT_TRUE(LockFree());
  }
  EXPECT_EQ(Counts(), before);
  EXPECT_THAT(Rows("SELECT name FROM device_type WHERE id = 1"), ElementsAre("cpu"));
}

TEST_F(CreateConstraintTest, NotNullFailureIsThePlainDatabaseError) {
  // The check sees a present slot; only the database refuses the NULL.
  auto b = client_.Algorithm.Create().SetID(30);
  b.mutation().Set(ColumnOf<Algorithm>("name"), sql::Value{});
  auto saved = b.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), "NOT NULL constraint failed: algorithm.name");
  EXPECT_EQ(saved.error().Find<ConstraintError>(), nullptr);
  EXPECT_EQ(saved.error().Find<ValidationError>(), nullptr);
  EXPECT_FALSE(IsConstraintFailure(Error("NOT NULL constraint failed: algorithm.name")));
  EXPECT_TRUE(LockFree());
}

TEST_F(CreateConstraintTest, ProcessAndItsPoolLinksAreOneTransaction) {
  auto pools = client_.Pool.Query().Where(FieldIn<Pool>("id", std::vector<int64_t>{1, 2})).All();
  ASSERT_TRUE(pools.has_value());
  ClearLog();
  auto b = NewProcess();
  b.AddPools(*pools).AddPoolIDs({2, 3}).AddPools({nullptr});
  auto process = b.Save();
  ASSERT_TRUE(process.has_value()) << process.error().Message();
  const int64_t id = (*process)->ID;
  auto log = Statements();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].text, "BEGIN IMMEDIATE");
  EXPECT_EQ(log[1].text,
            "INSERT INTO `process` (`created_at`, `miner_version_id`, `algorithm_combination_id`, "
            "`reading_id`) VALUES (?, ?, ?, ?) RETURNING `id`");
  EXPECT_EQ(log[2].text,
            "INSERT INTO `process_pool` (`process_id`, `pool_id`) VALUES (?, ?), (?, ?), (?, ?) "
            "ON CONFLICT DO NOTHING");
  EXPECT_EQ(ArgsText(log[2].args), fmt::format("[{0}, 1, {0}, 2, {0}, 3]", id));
  EXPECT_EQ(log[3].text, "COMMIT");
  EXPECT_EQ(b.mutation().ID(), id);
  EXPECT_TRUE(b.mutation().Done());
  EXPECT_TRUE((*process)->Edges.Pools.empty());
  EXPECT_THAT(
      Rows("SELECT process_id, pool_id FROM process_pool ORDER BY id"),
      ElementsAre(fmt::format("{}|1", id), fmt::format("{}|2", id), fmt::format("{}|3", id)));
  EXPECT_TRUE(LockFree());

  ClearLog();
  ASSERT_TRUE(NewProcess().AddPoolIDs({}).Save().has_value());
  EXPECT_THAT(Texts(), ElementsAre(HasSubstr("INSERT INTO `process`")))
      << "no pools, no transaction";
}

TEST_F(CreateConstraintTest, FailedPoolLinkLeavesNoProcessBehind) {
  const auto before = Counts();
  auto b = NewProcess();
  b.AddPoolIDs({1, 99});
  auto process = b.Save();
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().Message(),
            "store: constraint failed: add m2m edge for table process_pool: FOREIGN KEY "
            "constraint failed");
  ASSERT_NE(process.error().Find<ConstraintError>(), nullptr);
  EXPECT_THAT(Texts(), ElementsAre("BEGIN IMMEDIATE", HasSubstr("INSERT INTO `process`"),
                                   HasSubstr("INSERT INTO `process_pool`"), "ROLLBACK"));
  EXPECT_EQ(Counts(), before);
  EXPECT_FALSE(b.mutation().ID().has_value());
  EXPECT_FALSE(b.mutation().Done());
  EXPECT_TRUE(LockFree());
}

TEST_F(CreateConstraintTest, LoginTokenIsSealedOnceAndReadBackInTheClear) {
  auto sealer = std::make_shared<CountingSealer>(db_.Config().sealer);
  Client client = NewClient({Driver(db_.Config().db, sealer)});
  auto session =
      client.Session.Create().SetUserID(1).SetCreatedAt(7).SetAuthToken("secret-token").Save();
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  EXPECT_EQ(sealer->seals, 1);
  EXPECT_EQ((*session)->AuthToken, "secret-token");

  auto stored = Rows("SELECT auth_token FROM session");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0], testing::Not(HasSubstr("secret-token")));
  EXPECT_EQ(ReadSealedColumn(sealer.get(), stored[0]), "secret-token");
  for (const auto& s : Statements()) {
    EXPECT_THAT(ArgsText(s.args), testing::Not(HasSubstr("secret-token")));
  }

  auto back = client_.Session.Query().Where(session::EndedAtIsNil()).First();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->AuthToken, "secret-token");
}

TEST_F(CreateConstraintTest, SealedColumnIsNeverWrittenWithoutASealer) {
  Client unsealed = NewClient({Driver(db_.Config().db, nullptr)});
  ClearLog();
  auto session = unsealed.Session.Create().SetUserID(1).SetCreatedAt(7).SetAuthToken("t").Save();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().Message(), "store: no sealer for the sealed column \"auth_token\"");
  EXPECT_TRUE(Statements().empty());
  // Without a token there is nothing to seal.
  EXPECT_TRUE(unsealed.Session.Create().SetUserID(1).SetCreatedAt(7).Save().has_value());
}

TEST_F(CreateConstraintTest, RecordsNotFromAClientCannotReachADatabase) {
  Client detached = NewClient({});
  auto user = detached.User.Create().SetUsername("bob").SetCreatedAt(1).Save();
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Message(), "store: no database driver");
}

}  // namespace
}  // namespace store
