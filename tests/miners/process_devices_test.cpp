// The devices of a stored process in its start reading, their positions
// and configurations, and the API port derived from them.
#include "daemon/miners/process_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/store/core/errors.h"
#include "tests/miners/miner_fixture.h"

namespace miners_test {
namespace {

using miners::ProcessApiPort;
using testing::HasSubstr;

class ProcessDevicesTest : public MinerStoreTest {};

// A filled error text switches the check to the failure branch, and expected_port is then not
// looked at.
struct PortCase {
  std::string name;
  // Addresses of the process's devices (a processor when the list holds 0).
  std::vector<int64_t> used;
  // Further cards of the start reading that the process does not use.
  std::vector<int64_t> unused;
  int expected_port = 0;
  std::string error;  // expected part of the error text instead of a port
};

TEST_F(ProcessDevicesTest, ApiPortIsTwelveThousandPlusTheSwappedHighestAddress) {
  const PortCase cases[] = {
      {"processor", {0}, {}, 12000, ""},
      {"card 01:00.0", {Pci(1, 0)}, {}, 12001, ""},
      {"cards 01:00.0 and 02:00.0", {Pci(1, 0), Pci(2, 0)}, {}, 12002, ""},
      {"card 00:02.0", {Pci(0, 2)}, {}, 16096, ""},
      {"an unused higher card does not count", {Pci(1, 0)}, {Pci(3, 0)}, 12001, ""},
      {"the last port: low byte 209 on bus 31", {Pci(31, 26, 1)}, {}, 65535, ""},
      {"low byte 209 on bus 32 would wrap", {Pci(32, 26, 1)}, {}, 0, "65536 is beyond 65535"},
      {"low byte 210 would wrap", {Pci(0, 26, 2)}, {}, 0, "at PCI address 00:1a.2: 65760"},
  };
  // The cases share one database, so each adds its own reading, devices and process and must not
  // be affected by the rows of earlier cases.
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t reading = AddReading();
    std::vector<int64_t> devices;
    for (int64_t address : c.used) {
      int64_t device = AddDevice(address == 0 ? kCpu : kGpu, kNvidia);
      AddDeviceReading(reading, device, address);
      devices.push_back(device);
    }
    // This card is in the reading, but its id is not given to the process: at 03:00.0 it would
    // otherwise lift the port from 12001 to 12003.
    for (int64_t address : c.unused) AddDeviceReading(reading, AddDevice(kGpu, kNvidia), address);
    int64_t process = AddProcess(kLolMiner, 3, reading, devices);

    auto port = ProcessApiPort(client_, process);
    if (c.error.empty()) {
      ASSERT_TRUE(port) << port.error().Message();
      EXPECT_EQ(*port, c.expected_port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_THAT(port.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST_F(ProcessDevicesTest, OnlyTheStartReadingCounts) {
  int64_t card = AddDevice(kGpu, kNvidia);
  int64_t start = AddReading();
  AddDeviceReading(start, card, Pci(1, 0));
  int64_t process = AddProcess(kRigel, 2, start, {card});
  // A newer reading that sees the card elsewhere changes nothing.
  AddDeviceReading(AddReading(), card, Pci(5, 0));

  auto port = ProcessApiPort(client_, process);
  ASSERT_TRUE(port);
  // The newer reading's 05:00.0 would have given 12005.
  EXPECT_EQ(*port, 12001);
  auto readings = miners::ProcessUsedDevicesReadings(client_, process);
  ASSERT_TRUE(readings);
  ASSERT_EQ(readings->size(), 1u);
  EXPECT_EQ(readings->front()->ReadingID, start);
}

TEST_F(ProcessDevicesTest, UsedReadingsComeHighestAddressFirst) {
  int64_t reading = AddReading();
  std::vector<int64_t> devices;
  // Neither ascending nor descending, so the expected order cannot come from the order of
  // insertion.
  for (int64_t address : {Pci(2, 0), Pci(1, 0), Pci(3, 0)}) {
    int64_t device = AddDevice(kGpu, kNvidia);
    AddDeviceReading(reading, device, address);
    devices.push_back(device);
  }
  AddDeviceReading(reading, AddDevice(kGpu, kNvidia), Pci(4, 0));  // not the process's
  int64_t process = AddProcess(kRigel, 2, reading, devices);

  auto readings = miners::ProcessUsedDevicesReadings(client_, process);
  ASSERT_TRUE(readings) << readings.error().Message();
  std::vector<int64_t> addresses;
  for (const auto& r : *readings) addresses.push_back(r->Address);
  EXPECT_EQ(addresses, (std::vector<int64_t>{Pci(3, 0), Pci(2, 0), Pci(1, 0)}));

  auto uses = miners::ProcessUsesDevice(client_, process, devices[1]);
  ASSERT_TRUE(uses);
  EXPECT_TRUE(*uses);
  // A device the process does not have is a plain false, while a missing process is an error, as
  // the next test shows.
  uses = miners::ProcessUsesDevice(client_, process, devices[1] + 100);
  ASSERT_TRUE(uses);
  EXPECT_FALSE(*uses);
}

TEST_F(ProcessDevicesTest, AMissingProcessGivesTheNotFoundError) {
  EXPECT_TRUE(store::IsNotFound(ProcessApiPort(client_, 999)));
  EXPECT_TRUE(store::IsNotFound(miners::ProcessUsesDevice(client_, 999, 1)));
  EXPECT_TRUE(store::IsNotFound(miners::ProcessUsedDevicesConfiguration(client_, 999, {2})));
}

// Index is the place of a used card, counted from 0 in address order, among the reading's cards of
// the asked vendors, used or not. Both vendors give 01, 02, 03, 04, so the used cards get 2 and 3;
// NVIDIA alone gives 01, 03, 04, so they get 1 and 2; AMD alone gives 02, which the process does
// not use.
TEST_F(ProcessDevicesTest, TheIndexCountsEveryCardOfTheAskedVendors) {
  // NVIDIA 01:00.0, AMD 02:00.0, NVIDIA 03:00.0, NVIDIA 04:00.0; the
  // process uses the card at 03:00.0 (stored tuning) and at 04:00.0 (none).
  int64_t reading = AddReading();
  int64_t first = AddDevice(kGpu, kNvidia);
  int64_t amd = AddDevice(kGpu, kAmd);
  int64_t third = AddDevice(kGpu, kNvidia);
  int64_t fourth = AddDevice(kGpu, kNvidia);
  // Stored out of address order: counting in insertion order would give this card 0.
  AddDeviceReading(reading, fourth, Pci(4, 0));
  AddDeviceReading(reading, first, Pci(1, 0));
  AddDeviceReading(reading, amd, Pci(2, 0));
  AddDeviceReading(reading, third, Pci(3, 0));
  // The processor has the lowest address and an asked vendor: counted as a card, it would shift
  // the indexes 2 and 3 to 3 and 4.
  AddDeviceReading(reading, AddDevice(kCpu, kAmd), 0);
  int64_t process = AddProcess(kLolMiner, 3, reading, {third, fourth});
  SetTuning(third, 3, "power_limit = 200, fan_speed = 70");

  struct Case {
    std::vector<int64_t> vendors;
    std::vector<int64_t> indexes;
  } cases[] = {{{kNvidia, kAmd}, {2, 3}}, {{kNvidia}, {1, 2}}, {{kAmd}, {}}};
  for (const Case& c : cases) {
    auto used = miners::ProcessUsedDevicesConfiguration(client_, process, c.vendors);
    ASSERT_TRUE(used) << used.error().Message();
    std::vector<int64_t> indexes;
    for (const auto& entry : *used) indexes.push_back(entry.Index);
    EXPECT_EQ(indexes, c.indexes);
    // The AMD case returns nothing, so indexing without this check would read past the end.
    if (used->size() == 2) {
      EXPECT_EQ((*used)[0].Configuration->PowerLimit, 200);
      EXPECT_EQ((*used)[0].Configuration->FanSpeed, 70);
      EXPECT_EQ((*used)[1].Configuration->ID, 0);  // the unsaved default
      EXPECT_EQ((*used)[1].Configuration->PowerLimit, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace miners_test
