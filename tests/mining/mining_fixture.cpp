/*
 * Fills a test database with just the rows the mining code reads, through plain SQL and not
 * through the code under test. SetUp loads the catalogue, one user and one computer, and the
 * helpers add the rest row by row. Most return the new row's id, which the next helper takes, so
 * parents come before children: a version, then its implementation, then a run, then the samples
 * of that run. Each statement passes through Insert, which turns an SQL error into a test failure.
 */
#include "tests/mining/mining_fixture.h"

#include <fmt/core.h>

#include "daemon/catalogue/seed.h"

namespace mining_testing {
namespace {

// An unset value becomes the bare word NULL, so it stays distinct from a stored 0.
std::string Sql(const std::optional<int64_t>& v) { return v ? fmt::format("{}", *v) : "NULL"; }
// Keeps three states apart: unset is NULL, true is 1 and false is 0. The inner test reads the
// value itself, as an optional holding false still counts as true.
std::string SqlBool(const std::optional<bool>& v) { return v ? (*v ? "1" : "0") : "NULL"; }

}  // namespace

void MiningTest::SetUp() {
  using Seed = tolvane::Status (*)(const store::Client&);
  // The seeds share one signature, so they can run from a list. Its order matters: coins and
  // algorithms come before the coin algorithms that pair them, and those before the combinations.
  for (Seed seed :
       {catalogue::UpdateCoins, catalogue::UpdateAlgorithms, catalogue::UpdateCoinAlgorithms,
        catalogue::UpdateAlgorithmCombinations, catalogue::UpdateDeviceTypes,
        catalogue::UpdateVendors, catalogue::UpdateBuses, catalogue::UpdateDeviceFamilies}) {
    // A failure here leaves SetUp at once, so no later seed runs on a half-filled catalogue.
    ASSERT_TRUE(seed(client_));
  }
  // The id is fixed at 1 because AddComputer writes that user id into each computer.
  Insert("INSERT INTO user (id, username, created_at) VALUES (1, 'u', 0)");
  AddComputer();
}

// Gives 0 after a failure. The error text is read only when the check fails, so a good result is
// never asked for its error.
int64_t MiningTest::Insert(const std::string& statement) {
  auto done = db_.Db().Exec(statement);
  EXPECT_TRUE(done.has_value()) << statement << ": " << done.error().Message();
  return done ? done->last_insert_id : 0;
}

int64_t MiningTest::AddComputer() {
  return Insert("INSERT INTO computer (created_at, user_id) VALUES (0, 1)");
}

int64_t MiningTest::AddReading(int64_t timestamp, int64_t computer_id) {
  return Insert(fmt::format("INSERT INTO reading (timestamp, computer_id) VALUES ({}, {})",
                            timestamp, computer_id));
}

int64_t MiningTest::AddDevice(const DeviceSpec& spec) {
  return Insert(fmt::format(
      "INSERT INTO device (computer_id, type_id, vendor_id, name, memory_size, integrated) "
      "VALUES ({}, {}, {}, 'card', {}, {})",
      spec.computer_id, spec.type, spec.vendor, Sql(spec.memory_size), SqlBool(spec.integrated)));
}

void MiningTest::AddDeviceReading(int64_t reading_id, int64_t device_id, int64_t address) {
  Insert(fmt::format(
      "INSERT INTO device_reading (reading_id, device_id, bus_id, address) VALUES ({}, {}, 2, {})",
      reading_id, device_id, address));
}

int64_t MiningTest::AddMinerVersion(int64_t miner_id, int64_t published_at) {
  // Several versions may share a miner, so its row is added on first use and left alone
  // afterwards. The returned id is dropped, since an ignored insert does not yield this miner's
  // id.
  Insert(fmt::format(
      "INSERT OR IGNORE INTO miner (id, name, updated_at) VALUES ({0}, 'miner{0}', 0)", miner_id));
  // The counter gives each version a text of its own, even across miners.
  return Insert(fmt::format(
      "INSERT INTO miner_version (miner_id, version, published_at, description, download_url, "
      "download_size) VALUES ({}, '{}', {}, '', '', 0)",
      miner_id, next_version_++, published_at));
}

// With an empty family list the version implements the combination but supports no device family.
void MiningTest::Implement(int64_t version_id, int64_t combination_id,
                           const std::vector<int64_t>& families) {
  int64_t implementation =
      Insert(fmt::format("INSERT INTO algorithm_combination_implementation (miner_version_id, "
                         "algorithm_combination_id) VALUES ({}, {})",
                         version_id, combination_id));
  for (int64_t family : families) {
    Insert(fmt::format(
        "INSERT INTO support (algorithm_combination_implementation_id, device_family_id) "
        "VALUES ({}, {})",
        implementation, family));
  }
}

void MiningTest::SetReward(int64_t coin_algorithm_id, double reward) {
  Insert(fmt::format(
      "INSERT INTO coin_algorithm_profitability (coin_algorithm_id, profitability, updated_at) "
      "VALUES ({}, {}, 0)",
      coin_algorithm_id, reward));
}

void MiningTest::AddPool(int64_t computer_id, int64_t coin_algorithm_id, const std::string& host) {
  Insert(fmt::format(
      "INSERT INTO pool (computer_id, coin_algorithm_id, host, port, ssl_port, wallet, worker, "
      "password, updated_at) VALUES ({}, {}, '{}', 1, 2, 'w', 'k', 'p', 0)",
      computer_id, coin_algorithm_id, host));
}

// A run counts as ended if it has an exit code or was stopped; otherwise its end columns stay NULL
// and it is still live. With start 1000, duration 500 and exit code 1, the reading is at 999,
// running_at, exited_at and dead_at are 1500, and stopped_at is NULL.
MiningTest::Started MiningTest::AddRun(const Run& run) {
  int64_t reading = AddReading(run.start - 1);
  std::string stopped = run.stopped ? std::to_string(run.start + run.duration_ms) : "NULL";
  bool ended = run.exit_code.has_value() || run.stopped;
  int64_t process = Insert(fmt::format(
      "INSERT INTO process (miner_version_id, algorithm_combination_id, reading_id, created_at, "
      "started_at, running_at, stopped_at, exit_code, exited_at, dead_at) "
      "VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {})",
      run.version_id, run.combination_id, reading, run.start, run.start,
      run.start + run.duration_ms, stopped, Sql(run.exit_code),
      ended ? std::to_string(run.start + run.duration_ms) : "NULL",
      ended ? std::to_string(run.start + run.duration_ms) : "NULL"));
  const mining::Tuning& t = run.tuning;
  int64_t process_device = Insert(fmt::format(
      "INSERT INTO process_device (process_id, device_id, core_clock_locked, "
      "core_clock_vf_offset, memory_clock_locked, memory_clock_vf_offset, power_limit, "
      "fan_speed) VALUES ({}, {}, {}, {}, {}, {}, {}, {})",
      process, run.device_id, Sql(t.CoreClockLocked), Sql(t.CoreClockVfOffset),
      Sql(t.MemoryClockLocked), Sql(t.MemoryClockVfOffset), Sql(t.PowerLimit), Sql(t.FanSpeed)));
  return {process, process_device};
}

// The run holds only ids, so its start is passed again: start 1000 and at_ms 250 give a reading at
// 1250. Each call adds a reading of its own, even for two coin algorithms at the same moment.
void MiningTest::AddSample(const Started& run, int64_t start, int64_t at_ms,
                           int64_t coin_algorithm_id, int64_t hashrate) {
  int64_t reading = AddReading(start + at_ms);
  int64_t pdr = Insert(fmt::format(
      "INSERT INTO process_device_reading (reading_id, process_device_id) VALUES ({}, {})", reading,
      run.process_device_id));
  Insert(fmt::format(
      "INSERT INTO coin_algorithm_reading (process_device_reading_id, coin_algorithm_id, "
      "hashrate) VALUES ({}, {}, {})",
      pdr, coin_algorithm_id, hashrate));
}

}  // namespace mining_testing
