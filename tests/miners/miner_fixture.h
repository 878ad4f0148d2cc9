#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/miners/miner.h"
#include "tests/support/store_fixture.h"

namespace miners_test {

inline constexpr int64_t kCpu = 1, kGpu = 2;                                    // device types
inline constexpr int64_t kAmd = 1, kNvidia = 2;                                 // vendors
inline constexpr int64_t kRigel = 1, kLolMiner = 2, kXmrig = 3, kSrbMiner = 4;  // miners

// PCI address bus:device.function packed as the readings store it.
constexpr int64_t Pci(int64_t bus, int64_t device, int64_t function = 0) {
  return bus << 8 | device << 3 | function;
}

// A migrated store with the built-in catalogue, one user with one
// computer, the four miner rows with one version each, and helpers that
// add devices, readings, pools and processes.
class MinerStoreTest : public testing_support::StoreTest {
 protected:
  void SetUp() override;

  int64_t AddDevice(int64_t type, int64_t vendor, const std::string& name = "card");
  int64_t AddReading();
  // Stores the device's reading at `address` in `reading`.
  void AddDeviceReading(int64_t reading, int64_t device, int64_t address);
  // A process of the miner's version mining `combination`, started from
  // `reading` on `devices`.
  int64_t AddProcess(int64_t miner, int64_t combination, int64_t reading,
                     const std::vector<int64_t>& devices, int64_t created_at = 1700000000123);
  // A pool of this computer for the coin algorithm, linked to the process.
  void LinkPool(int64_t process, int64_t coin_algorithm, const std::string& host, int64_t port,
                const std::string& wallet, const std::string& worker);
  void SetTuning(int64_t device, int64_t combination, const std::string& assignments);

  // A process on one device at `address` with a pool for each coin
  // algorithm of the combination.
  int64_t MinerProcess(int64_t miner, int64_t combination, int64_t type, int64_t vendor,
                       int64_t address);

  miners::Context context() const { return {client_}; }

 private:
  int64_t next_id_ = 100;
};

// An address of a device whose miner's API port is free on this machine
// right now, so that tests running side by side do not meet; on `bus` when
// given. Function 0, as a card's is (lolMiner names none).
int64_t FreePortAddress(std::optional<int64_t> bus = std::nullopt);

}  // namespace miners_test
