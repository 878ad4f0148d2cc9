#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/mining/tuning.h"
#include "tests/support/store_fixture.h"

namespace mining_testing {

// A migrated database with the built-in catalogue, one user and its
// computer 1, and helpers that store the history the decision reads.
class MiningTest : public testing_support::StoreTest {
 protected:
  void SetUp() override;

  // Runs one INSERT and returns the new row's id.
  int64_t Insert(const std::string& statement);

  int64_t AddComputer();
  int64_t AddReading(int64_t timestamp, int64_t computer_id = 1);
  struct DeviceSpec {
    int64_t type = 2;
    int64_t vendor = 2;
    std::optional<int64_t> memory_size{};
    std::optional<bool> integrated{};
    int64_t computer_id = 1;
  };
  int64_t AddDevice(const DeviceSpec& spec);
  void AddDeviceReading(int64_t reading_id, int64_t device_id, int64_t address);
  // The miner row (created once per id) and one of its versions.
  int64_t AddMinerVersion(int64_t miner_id, int64_t published_at);
  // The version implements the combination on these device families.
  void Implement(int64_t version_id, int64_t combination_id, const std::vector<int64_t>& families);
  void SetReward(int64_t coin_algorithm_id, double reward);
  void AddPool(int64_t computer_id, int64_t coin_algorithm_id, const std::string& host);

  // One miner run of `device_id`: a process started at `start`, seen
  // running `duration_ms` later, under the given tuning values.
  struct Run {
    int64_t version_id = 0;
    int64_t combination_id = 0;
    int64_t device_id = 0;
    int64_t start = 0;
    int64_t duration_ms = 0;
    mining::Tuning tuning{};
    // It ended by itself with this exit code / was stopped by the daemon.
    std::optional<int64_t> exit_code{};
    bool stopped = false;
  };
  struct Started {
    int64_t process_id;
    int64_t process_device_id;
  };
  // The process row points at a reading taken just before its start.
  Started AddRun(const Run& run);
  // One hash-rate sample of the run, `at_ms` after its start, under a
  // reading of its own.
  void AddSample(const Started& run, int64_t start, int64_t at_ms, int64_t coin_algorithm_id,
                 int64_t hashrate);

 private:
  int64_t next_version_ = 1;
};

}  // namespace mining_testing
