// The three levels of per-device configuration over a real database.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/catalogue/seed.h"
#include "daemon/mining/configuration.h"
#include "tests/support/record_text.h"
#include "tests/support/store_fixture.h"

namespace mining {
namespace {

using testing::HasSubstr;

class ConfigurationTest : public testing_support::StoreTest {
 protected:
  // The order follows the references between the tables: types and vendors come before the device
  // that names them, coins and algorithms before the rows that join them, the user before the
  // computer and the computer before its device. A failed ASSERT here keeps the test body from
  // running on a half filled database.
  void SetUp() override {
    ASSERT_TRUE(catalogue::UpdateDeviceTypes(client_));
    ASSERT_TRUE(catalogue::UpdateVendors(client_));
    ASSERT_TRUE(catalogue::UpdateCoins(client_));
    ASSERT_TRUE(catalogue::UpdateAlgorithms(client_));
    ASSERT_TRUE(catalogue::UpdateCoinAlgorithms(client_));
    ASSERT_TRUE(catalogue::UpdateAlgorithmCombinations(client_));
    db_.Exec(
        "INSERT INTO user (id, username, created_at) VALUES (1, 'u', 0);\n"
        "INSERT INTO computer (id, created_at, user_id) VALUES (1, 0, 1);\n"
        "INSERT INTO device (id, computer_id, type_id, vendor_id, name) "
        "VALUES (7, 1, 2, 2, 'card');\n"
        "INSERT INTO miner (id, name, updated_at) VALUES (1, 'rigel', 0);");
  }

  // Reads the row of device 7 and combination 2 straight from the database file, so the tests see
  // what was written and not what a call returned. Values are joined with | in the order of the
  // query: 80 in the sixth place is the power limit, 60 in the last the fan speed.
  std::string Stored() {
    auto rows = testing_support::FileRows(
        db_.Path(),
        "SELECT disabled, core_clock_locked, memory_clock_locked, core_clock_vf_offset, "
        "memory_clock_vf_offset, power_limit, fan_speed FROM "
        "device_algorithm_combination_configuration WHERE device_id = 7 AND "
        "algorithm_combination_id = 2");
    return rows.empty() ? "none" : rows.at(0);
  }
};

TEST_F(ConfigurationTest, MissingRowsReadAsEnabledDefaults) {
  auto device = DeviceConfigurationGetOrDefault(client_, 7);
  ASSERT_TRUE(device) << device.error().Message();
  // ID 0 marks a record that no stored row stands behind.
  EXPECT_EQ((*device)->ID, 0);
  EXPECT_FALSE(IsDisabled(**device));
  auto combination = DeviceAlgorithmCombinationConfigurationGetOrDefault(client_, 7, 2);
  ASSERT_TRUE(combination);
  EXPECT_EQ(testing_support::Render(**combination),
            testing_support::Render(store::DeviceAlgorithmCombinationConfiguration{}));
  auto miner = DeviceAlgorithmCombinationMinerConfigurationGetOrDefault(client_, 7, 2, 1);
  ASSERT_TRUE(miner);
  EXPECT_EQ((*miner)->ID, 0);
}

// Keep (key absent), clear (null) and set (value), on a new row and on a
// stored one.
TEST_F(ConfigurationTest, CombinationLevelKeepsClearsAndSetsOnlyTheNamedMembers) {
  // Each member is a triple of value, key present and null: {60, true, false} sets 60, {0, true,
  // true} clears, and a member left alone has no key and keeps what is stored.
  DeviceAlgorithmCombinationConfigurationRepresentation create;
  create.Disabled = {false, true, true};  // null on a new row: left NULL
  create.FanSpeed = {60, true, false};
  create.PowerLimit = {80, true, false};
  auto created = DeviceAlgorithmCombinationConfigurationUpdateOrCreate(client_, 7, 2, create);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Stored(), "NULL|NULL|NULL|NULL|NULL|80|60");

  // No member is named, so the row must stay as it is; treating an absent key like null would wipe
  // the 80 and the 60.
  DeviceAlgorithmCombinationConfigurationRepresentation nothing;
  auto unchanged = DeviceAlgorithmCombinationConfigurationUpdateOrCreate(client_, 7, 2, nothing);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ((*unchanged)->PowerLimit, 80);
  EXPECT_EQ(Stored(), "NULL|NULL|NULL|NULL|NULL|80|60");

  DeviceAlgorithmCombinationConfigurationRepresentation change;
  // The 0 is not stored, since the null flag wins over the value and the column ends as NULL. The
  // fan speed is not named in this change and stays 60.
  change.PowerLimit = {0, true, true};          // clear
  change.CoreClockLocked = {1500, true, false};  // set
  change.Disabled = {true, true, false};
  auto changed = DeviceAlgorithmCombinationConfigurationUpdateOrCreate(client_, 7, 2, change);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->PowerLimit, std::nullopt);
  EXPECT_EQ((*changed)->CoreClockLocked, 1500);
  EXPECT_EQ(Stored(), "1|1500|NULL|NULL|NULL|NULL|60");
  // All three calls must have met in one row: the first creates it and the later ones find it
  // again.
  EXPECT_EQ(testing_support::FileRows(
                db_.Path(), "SELECT count(*) FROM device_algorithm_combination_configuration")
                .at(0),
            "1");
}

TEST_F(ConfigurationTest, DeviceAndMinerLevelsKeepOneRowAndAnAbsentFlag) {
  store::DeviceConfiguration input;
  input.DeviceID = 7;
  input.Disabled = false;
  auto first = DeviceConfigurationUpdateOrCreate(client_, input);
  ASSERT_TRUE(first) << first.error().Message();
  // The same device with another flag must update its row, so that 7|1 is all the table holds.
  input.Disabled = true;
  ASSERT_TRUE(DeviceConfigurationUpdateOrCreate(client_, input));
  EXPECT_EQ(testing_support::FileRows(db_.Path(),
                                      "SELECT device_id, disabled FROM device_configuration"),
            std::vector<std::string>{"7|1"});

  store::DeviceAlgorithmCombinationMinerConfiguration miner;
  miner.DeviceID = 7;
  miner.AlgorithmCombinationID = 2;
  miner.MinerID = 1;
  miner.Disabled = true;
  ASSERT_TRUE(DeviceAlgorithmCombinationMinerConfigurationUpdateOrCreate(client_, miner));
  miner.Disabled.reset();  // absent: the stored flag stays
  // At this level an empty optional means keep; it does not clear, as null does at the combination
  // level.
  auto kept = DeviceAlgorithmCombinationMinerConfigurationUpdateOrCreate(client_, miner);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->Disabled, true);
}

// The settings read at once for a device answer every key as the single
// reads do: the device's own row, never another device's or another
// combination's or miner's, and the default where it has none.
TEST_F(ConfigurationTest, ADevicesSettingsReadAtOnceMatchTheSingleReads) {
  // The rows are laid so that a lookup ignoring part of the key finds a wrong one. Miner 2 under
  // combination 2 is disabled for device 8 only, so device 7 must get the default there;
  // combination 3 has a power limit of 70 on device 7 and 90 on device 8.
  db_.Exec(
      "INSERT INTO device (id, computer_id, type_id, vendor_id, name) "
      "VALUES (8, 1, 2, 2, 'other');\n"
      "INSERT INTO miner (id, name, updated_at) VALUES (2, 'other', 0);\n"
      "INSERT INTO device_algorithm_combination_configuration "
      "(device_id, algorithm_combination_id, disabled, power_limit) "
      "VALUES (7, 2, 1, 80), (8, 3, 0, 90), (7, 3, NULL, 70);\n"
      "INSERT INTO device_algorithm_combination_miner_configuration "
      "(device_id, algorithm_combination_id, miner_id, disabled) "
      "VALUES (7, 2, 1, 1), (8, 2, 2, 1), (7, 3, 2, 0);");
  // Device 9 does not exist and combination 4 has no rows, so these rounds check that the defaults
  // agree too.
  for (int64_t device : {7, 8, 9}) {
    auto settings = DeviceSettings::Load(client_, device);
    ASSERT_TRUE(settings) << settings.error().Message();
    for (int64_t combination : {2, 3, 4}) {
      SCOPED_TRACE(fmt::format("device {} combination {}", device, combination));
      auto single = DeviceAlgorithmCombinationConfigurationGetOrDefault(client_, device, combination);
      ASSERT_TRUE(single);
      EXPECT_EQ(testing_support::Render(*settings->Combination(combination)),
                testing_support::Render(**single));
      for (int64_t miner : {1, 2}) {
        auto one = DeviceAlgorithmCombinationMinerConfigurationGetOrDefault(client_, device,
                                                                          combination, miner);
        ASSERT_TRUE(one);
        EXPECT_EQ(testing_support::Render(*settings->Miner(combination, miner)),
                  testing_support::Render(**one))
            << "miner " << miner;
      }
    }
  }
}

// Reading the settings of an unknown device gives defaults, but saving them must fail, since the
// row would point to a device that does not exist.
TEST_F(ConfigurationTest, AnUnknownDeviceFailsWithTheConstraintError) {
  DeviceAlgorithmCombinationConfigurationRepresentation input;
  input.FanSpeed = {50, true, false};
  auto saved = DeviceAlgorithmCombinationConfigurationUpdateOrCreate(client_, 999, 2, input);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("constraint failed"));
}

}  // namespace
}  // namespace mining
