// GET /devices: the device list of the newest reading, golden answers on a
// seeded store.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "tests/mining/mining_fixture.h"
#include "tests/webapi/webapi_fixture.h"

namespace webapi_test {
namespace {

// Each test seeds the store through the mining fixture's helpers and raw SQL, sends GET /devices
// to an API built in SetUp, and checks the status and body of the answer. The seeding order
// matters: rows are addressed by the ids they get in a fresh store, so the first device added is
// id 1, and those ids reappear in the expected JSON. Devices come first, then runs and their
// samples, then a reading that lists the devices to be shown. Expected bodies are written readably
// and reduced by Compact to the exact text, so key order and omitted keys are checked too.
class DevicesTest : public mining_testing::MiningTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the API built below takes its db_ and client_.
    MiningTest::SetUp();
    // The lambda returns the same number on every call, so nothing derived from it can differ
    // between test runs.
    api_ = std::make_unique<LocalApi>(
        db_.Config(), client_, tolvane::DefaultSettings(),
        [] { return int64_t{1'700'000'000'000}; }, std::make_shared<testing_support::FakeSystem>());
    // The row has no ended_at, which makes it an open session. Without one the list is refused, as
    // WithoutASessionNothingIsShown checks.
    Insert("INSERT INTO session (created_at, user_id, auth_token) VALUES (0, 1, 't')");
  }
  void TearDown() override { api_.reset(); }

  // Version 1.19.1 of miner 1, "rigel".
  int64_t AddRigel() {
    const int64_t version = AddMinerVersion(1, 0);
    Insert("UPDATE miner SET name = 'rigel' WHERE id = 1");
    // The WHERE clause uses the id just returned, so versions added earlier keep their own text.
    Insert(fmt::format("UPDATE miner_version SET version = '1.19.1' WHERE id = {}", version));
    return version;
  }

  // Version 1.19.1 of "rigel" implementing combination 2 (rvn kawpow) on
  // NVIDIA cards at `reward` per hash, run on `device` from kStart for
  // `duration_ms`.
  static constexpr int64_t kStart = 100'000;
  // Besides the run, this adds a miner version and stores a reward for coin algorithm 2. A test
  // that needs another combination, or no reward, calls AddRun itself. The returned value is what
  // AddSample needs to attach hash rates to the run.
  Started RunRigel(int64_t device, double reward, int64_t duration_ms, bool stopped) {
    const int64_t version = AddRigel();
    Implement(version, 2, {202});
    SetReward(2, reward);
    return AddRun({.version_id = version,
                   .combination_id = 2,
                   .device_id = device,
                   .start = kStart,
                   .duration_ms = duration_ms,
                   .stopped = stopped});
  }

  // The compact form of a JSON text written readably, and a newline.
  static std::string Compact(const std::string& text) {
    // ordered_json keeps the keys as written, where plain json would sort them, so the expected
    // text also fixes the order of the fields.
    auto written = tolvane::json::Marshal(nlohmann::ordered_json::parse(text));
    EXPECT_TRUE(written);
    return written.value_or("") + "\n";
  }

  std::unique_ptr<LocalApi> api_;
};

// With no reading there is nothing to list, and that is a success with an empty array, not null or
// an error.
TEST_F(DevicesTest, NoReadingYetGivesAnEmptyList) {
  net::HttpResponse response = api_->Call("GET", "/devices");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]\n");
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
}

TEST_F(DevicesTest, WithoutASessionNothingIsShown) {
  // No WHERE is needed, since SetUp's session is the only one.
  Insert("UPDATE session SET ended_at = 5");
  EXPECT_EQ(api_->Answer("GET", "/devices"), "401 Unauthorized\n");
}

TEST_F(DevicesTest, EveryDeviceOfTheNewestReading) {
  const int64_t cpu = AddDevice({.type = 1, .vendor = 3});
  // This second device gets id 2, which the configuration rows below and the expected JSON use as
  // a literal. Adding a device earlier would shift all of them.
  const int64_t disabled = AddDevice({.memory_size = 12288});
  const int64_t integrated = AddDevice({.vendor = 1, .integrated = true});
  const int64_t mining = AddDevice({.memory_size = 8192, .integrated = false});
  Insert("UPDATE device SET name = 'Intel(R) Core(TM) i7-9700K' WHERE id = 1");
  Insert(
      "UPDATE device SET name = 'NVIDIA GeForce RTX 3060', uuid = 'GPU-5e1f',"
      " architecture = 'Ampere' WHERE id = 2");
  Insert("UPDATE device SET name = 'AMD Radeon(TM) Graphics' WHERE id = 3");
  // The name carries <, > and & on purpose. Compact writes the expected text through Marshal, so
  // comparing against it does not show how these characters are escaped; the literal check at the
  // end of the test does.
  Insert("UPDATE device SET name = 'NVIDIA <GeForce> & RTX 3070' WHERE id = 4");

  // A run one millisecond short of 96 seconds: two samples past its first
  // minute, one within it.
  Started run = RunRigel(mining, 0.5, 95'999, true);
  // The coin has a pool here, so the passed candidate can be chosen.
  AddPool(1, 2, "a");
  // Counted in reading_count, which is 3, but left out of the hash rate for falling in the first
  // minute. The other two give (1000 + 3000) / 2 = 2000, and 2000 * 0.5 = 1000 profitability. With
  // this sample the mean would be about 4666.
  AddSample(run, kStart, 30'000, 2, 9'999);
  AddSample(run, kStart, 70'000, 2, 1'000);
  AddSample(run, kStart, 90'000, 2, 3'000);

  // Settings are stored at three levels, and each shows only at its own. Device 2 is disabled as a
  // whole and for miner 1 in combination 2, yet the combination between them still reads null,
  // meaning nothing is stored there.
  Insert("INSERT INTO device_configuration (device_id, disabled) VALUES (2, 1)");
  Insert(
      "INSERT INTO device_algorithm_combination_configuration (device_id,"
      " algorithm_combination_id, power_limit) VALUES (4, 2, 80)");
  Insert(
      "INSERT INTO device_algorithm_combination_miner_configuration (device_id,"
      " algorithm_combination_id, miner_id, disabled) VALUES (2, 2, 1, 1)");

  // The newest reading.
  const int64_t reading = AddReading(300'000);
  // Power usage and fan speed are left unset, and the expected reading omits those keys instead of
  // writing null.
  Insert(fmt::format(
      "INSERT INTO device_reading (reading_id, device_id, bus_id, address, core_temperature)"
      " VALUES ({}, {}, 1, 0, 55)",
      reading, cpu));
  // The address packs the bus above the low eight bits, so 256 is 1 << 8 and is written 01:00.0.
  Insert(fmt::format(
      "INSERT INTO device_reading (reading_id, device_id, bus_id, address, core_temperature,"
      " power_usage, fan_speed) VALUES ({}, {}, 2, 256, 61, 120, 40)",
      reading, disabled));
  // Bus 0x0a, device 0x1f, function 7.
  AddDeviceReading(reading, integrated, 0x0a << 8 | 0x1f << 3 | 7);
  // 512 is 2 << 8, written 02:00.0.
  AddDeviceReading(reading, mining, 512);

  net::HttpResponse response = api_->Call("GET", "/devices");
  ASSERT_EQ(response.status, 200) << response.body;
  // Unset device facts such as uuid are omitted, while a stored false is written: device 4 has
  // "integrated": false and device 2 has no such key. Unset configuration values do appear, as
  // null. The run of 95,999 ms gives a max_process_duration of 95, as whole seconds are cut, not
  // rounded. Device 2 never ran the miner, so its counts are zero and benchmark_success is null.
  EXPECT_EQ(response.body, Compact(R"([
  {"id": 1,
   "device": {"id": 1, "type": "cpu", "vendor": "intel", "name": "Intel(R) Core(TM) i7-9700K",
              "configuration": {"disabled": null},
              "algorithm_combinations_url": "/devices/1/algorithm-combinations"},
   "reading": {"id": 1, "bus": "cpu", "address": "00:00.0", "core_temperature": 55}},
  {"id": 2,
   "device": {"id": 2, "type": "gpu", "vendor": "nvidia", "name": "NVIDIA GeForce RTX 3060",
              "memory_size": 12288, "uuid": "GPU-5e1f", "architecture": "Ampere",
              "configuration": {"disabled": true},
              "algorithm_combinations_url": "/devices/2/algorithm-combinations"},
   "reading": {"id": 2, "bus": "pci", "address": "01:00.0", "core_temperature": 61,
               "power_usage": 120, "fan_speed": 40},
   "algorithm_combinations": [
     {"id": 2,
      "algorithms": [{"id": 2, "coin": "rvn", "algorithm": "kawpow"}],
      "miners": [
        {"id": 1, "name": "rigel",
         "stats": {"coin_algorithms": [], "reading_count": 0, "process_count": 0,
                   "max_process_duration": 0, "error_count": 0, "benchmark_success": null,
                   "profitability": 0},
         "configuration": {"disabled": true}}],
      "configuration": {"disabled": null, "core_clock_locked": null,
                        "memory_clock_locked": null, "core_clock_vf_offset": null,
                        "memory_clock_vf_offset": null, "power_limit": null,
                        "fan_speed": null}}]},
  {"id": 3,
   "device": {"id": 3, "type": "gpu", "vendor": "amd", "name": "AMD Radeon(TM) Graphics",
              "integrated": true,
              "configuration": {"disabled": null},
              "algorithm_combinations_url": "/devices/3/algorithm-combinations"},
   "reading": {"id": 3, "bus": "pci", "address": "0a:1f.7"}},
  {"id": 4,
   "device": {"id": 4, "type": "gpu", "vendor": "nvidia", "name": "NVIDIA <GeForce> & RTX 3070",
              "memory_size": 8192, "integrated": false,
              "configuration": {"disabled": null},
              "algorithm_combinations_url": "/devices/4/algorithm-combinations"},
   "reading": {"id": 4, "bus": "pci", "address": "02:00.0"},
   "state": {"state": "mining"},
   "algorithm_combinations": [
     {"id": 2,
      "algorithms": [{"id": 2, "coin": "rvn", "algorithm": "kawpow"}],
      "miners": [
        {"id": 1, "name": "rigel",
         "stats": {"coin_algorithms": [{"id": 2, "coin": "rvn", "algorithm": "kawpow",
                                        "hashrate": 2000, "profitability": 1000}],
                   "reading_count": 3, "process_count": 1, "max_process_duration": 95,
                   "error_count": 0, "benchmark_success": true, "profitability": 1000},
         "configuration": {"disabled": null}}],
      "configuration": {"disabled": null, "core_clock_locked": null,
                        "memory_clock_locked": null, "core_clock_vf_offset": null,
                        "memory_clock_vf_offset": null, "power_limit": 80,
                        "fan_speed": null}}]}
])"));
  // The names are written HTML-safe.
  EXPECT_THAT(response.body, testing::HasSubstr(R"(NVIDIA \u003cGeForce\u003e \u0026 RTX 3070)"));
}

TEST_F(DevicesTest, TwoCardsOfOneProcessShareItWithTheirOwnHashRates) {
  const int64_t first = AddDevice({});
  const int64_t second = AddDevice({});
  // A combination of two coin algorithms: rvn kawpow, then erg autolykos2.
  Insert("INSERT INTO algorithm_combination (id) VALUES (15)");
  // The `order` column puts coin algorithm 2 before 3, the sequence expected in the answer.
  Insert(
      "INSERT INTO algorithm_combination_element (algorithm_combination_id, coin_algorithm_id,"
      " `order`) VALUES (15, 2, 0), (15, 3, 1)");
  const int64_t version = AddRigel();
  // Only coin algorithm 2 gets a reward. Algorithm 3 has none, which does no harm here because no
  // sample for it needs pricing.
  SetReward(2, 0.5);
  // Live: neither stopped nor ended.
  const int64_t start = 100'000;
  Started run = AddRun({.version_id = version,
                        .combination_id = 15,
                        .device_id = first,
                        .start = start,
                        .duration_ms = 5'000});
  Insert("UPDATE process SET pid = 4242");
  // AddRun was given only the first card, so the second is tied to the same process by hand. Both
  // entries then show process id 1 and pid 4242.
  Insert(fmt::format("INSERT INTO process_device (process_id, device_id) VALUES ({}, {})",
                     run.process_id, second));
  // The miner has reported only the first card, and only its first coin
  // algorithm; the newest report counts.
  AddSample(run, start, 3'000, 2, 1'000);
  // This later sample replaces the earlier one and is not averaged with it: 3000 * 0.5 = 1500,
  // where the mean of 2000 would give 1000.
  AddSample(run, start, 4'000, 2, 3'000);
  const int64_t reading = AddReading(300'000);
  AddDeviceReading(reading, first, 256);
  AddDeviceReading(reading, second, 512);

  net::HttpResponse response = api_->Call("GET", "/devices");
  ASSERT_EQ(response.status, 200) << response.body;
  // Doubled braces are literal ones for fmt. The two arguments are the only parts in which the
  // cards' process entries differ.
  auto process = [](const char* rvn_reading, const char* profitability) {
    return fmt::format(
        R"({{"id": 1, "pid": 4242,
             "algorithm_combination": {{"id": 15,
               "algorithms": [{{"id": 2, "coin": "rvn", "algorithm": "kawpow", "reading": {}}},
                              {{"id": 3, "coin": "erg", "algorithm": "autolykos2",
                                "reading": null}}],
               "profitability": {}}},
             "miner_version": {{"id": 1, "miner": {{"id": 1, "name": "rigel"}},
                                "version": "1.19.1"}}}})",
        rvn_reading, profitability);
  };
  auto device = [](int id) {
    return fmt::format(
        R"({{"id": {0}, "type": "gpu", "vendor": "nvidia", "name": "card",
             "configuration": {{"disabled": null}},
             "algorithm_combinations_url": "/devices/{0}/algorithm-combinations"}})",
        id);
  };
  // The second card has reported nothing, so both its reading and its profitability are null, not
  // zero.
  EXPECT_EQ(
      response.body,
      Compact(fmt::format(
          R"([{{"id": 1, "device": {}, "reading": {{"id": 1, "bus": "pci", "address": "01:00.0"}},
                      "process": {}}},
                    {{"id": 2, "device": {}, "reading": {{"id": 2, "bus": "pci", "address": "02:00.0"}},
                      "process": {}}}])",
          device(1), process(R"({"hashrate": 3000, "profitability": 1500})", "1500"), device(2),
          process("null", "null"))));
}

// A reward from the service is any finite number; times a hash rate it can
// pass the largest double, which JSON cannot carry. The earnings are then
// written as the largest double, and the list is still given.
TEST_F(DevicesTest, AnEarningBeyondADoublesRangeIsWrittenAsTheLargestOne) {
  const int64_t card = AddDevice({});
  // A live run whose samples past its first minute average 2000 H/s.
  Started run = RunRigel(card, 1e306, 95'000, false);
  AddSample(run, kStart, 70'000, 2, 1'000);
  AddSample(run, kStart, 90'000, 2, 3'000);
  AddDeviceReading(AddReading(300'000), card, 256);

  net::HttpResponse response = api_->Call("GET", "/devices");
  ASSERT_EQ(response.status, 200) << response.body;
  // Values are looked up one by one here, so plain json will do. Parsing would itself throw on a
  // number too large for a double.
  const auto devices = nlohmann::json::parse(response.body);
  const auto& process = devices.at(0).at("process").at("algorithm_combination");
  const auto& stats = devices.at(0).at("algorithm_combinations").at(0).at("miners").at(0).at("stats");
  const double largest = std::numeric_limits<double>::max();
  // The limit has to hold for the single algorithm and again for the combination's total, and
  // likewise in the miner's statistics below.
  EXPECT_EQ(process.at("algorithms").at(0).at("reading").at("profitability"), largest);
  EXPECT_EQ(process.at("profitability"), largest);
  EXPECT_EQ(stats.at("coin_algorithms").at(0).at("profitability"), largest);
  EXPECT_EQ(stats.at("profitability"), largest);
}

TEST_F(DevicesTest, AHashRateWithoutAStoredRewardFailsTheWholeList) {
  const int64_t card = AddDevice({});
  // RunRigel is not used because it would store a reward, and this test needs that row to be
  // absent.
  const int64_t version = AddMinerVersion(1, 0);
  Started run = AddRun({.version_id = version,
                        .combination_id = 2,
                        .device_id = card,
                        .start = 100'000,
                        .duration_ms = 5'000});
  // The sample is what makes the missing reward matter: a hash rate now has to be priced. The
  // answer is then a plain text error for the whole request, not a list without this card or with
  // a null earning.
  AddSample(run, 100'000, 3'000, 2, 1'000);
  AddDeviceReading(AddReading(300'000), card, 256);
  net::HttpResponse response = api_->Call("GET", "/devices");
  EXPECT_EQ(response.status, 500);
  EXPECT_THAT(response.body, testing::HasSubstr("not found"));
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace webapi_test
