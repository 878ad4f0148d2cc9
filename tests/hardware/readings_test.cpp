// Devices and device readings: which stored device a detected one is, the
// rows every pass writes, and the queries on the newest reading.
#include "daemon/hardware/readings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "daemon/app/app.h"
#include "daemon/catalogue/seed.h"
#include "tests/support/db.h"
#include "tests/support/store_fixture.h"

namespace hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One detected device: name, bus, address and what detection may add.
struct Seen {
  // The defaults describe a GPU on the PCI bus at address 256 with no UUID and no memory size, so
  // a test spells out only what it varies. The order matters in brace lists: in {"second", 512,
  // {}, {}, 99} the 99 is the bus, and a type needs a sixth argument or a later assignment.
  Seen(std::string name_, int64_t address_ = 256, std::optional<std::string> uuid_ = {},
       std::optional<int64_t> memory_ = {}, int64_t bus_ = kBusPCI, int64_t type_ = kDeviceTypeGPU)
      : name(std::move(name_)),
        address(address_),
        uuid(std::move(uuid_)),
        memory(memory_),
        bus(bus_),
        type(type_) {}
  std::string name;
  int64_t address;
  std::optional<std::string> uuid;
  std::optional<int64_t> memory;
  int64_t bus;
  int64_t type;
};

class ReadingsTest : public testing_support::StoreTest {
 protected:
  // Device types, vendors and buses come first because detected devices and their readings refer
  // to them by ID. The user row precedes the computers that name it in user_id. Two computers
  // exist so that matching can be checked per computer; ID 99 stays unused in these tables, and
  // tests use it to provoke failures.
  void SetUp() override {
    ASSERT_TRUE(catalogue::UpdateDeviceTypes(client_));
    ASSERT_TRUE(catalogue::UpdateVendors(client_));
    ASSERT_TRUE(catalogue::UpdateBuses(client_));
    db_.Exec(
        "INSERT INTO user (id, username, created_at) VALUES (1, 'u', 0);\n"
        "INSERT INTO computer (id, created_at, user_id) VALUES (1, 0, 1), (2, 0, 1);");
  }

  // Only the ID is filled in, so this also describes a computer that has no row, such as 99.
  static store::Computer Computer(int64_t id) {
    store::Computer computer;
    computer.ID = id;
    return computer;
  }

  // The type, vendor and bus edges carry IDs only, so any type name a query returns later must
  // come from the seeded tables. Each device gets the NVIDIA vendor whatever its name, the
  // processor included, which is why a later test expects that vendor on the CPU.
  static std::shared_ptr<store::DeviceReading> Detected(const Seen& seen) {
    auto device = std::make_shared<store::Device>();
    device->Name = seen.name;
    device->UUID = seen.uuid;
    device->MemorySize = seen.memory;
    device->PciVendorID = 0x10de;
    device->Edges.Type = std::make_shared<store::DeviceType>();
    device->Edges.Type->ID = seen.type;
    device->Edges.Vendor = std::make_shared<store::Vendor>();
    device->Edges.Vendor->ID = kVendorNVIDIA;
    auto reading = std::make_shared<store::DeviceReading>();
    reading->Address = seen.address;
    reading->BusID = seen.bus;
    reading->Edges.Bus = std::make_shared<store::Bus>();
    reading->Edges.Bus->ID = seen.bus;
    reading->Edges.Device = device;
    return reading;
  }

  // One pass: a reading of `computer` with the detected devices; the ids of
  // the devices they were stored under.
  std::vector<int64_t> Pass(const std::vector<Seen>& seen, int64_t computer = 1) {
    // The clock moves before use: with now_ at 1000 the first pass is stamped 1001 and the second
    // 1002.
    auto reading = CreateReading(client_, Computer(computer), ++now_);
    // The ASSERT macros return without a value and so cannot be used in this function, which
    // returns a vector.
    EXPECT_TRUE(reading) << reading.error().Message();
    DeviceReadings detected;
    for (const Seen& s : seen) detected.push_back(Detected(s));
    auto stored = UpdateDevices(client_, **reading, Computer(computer), detected);
    EXPECT_TRUE(stored) << stored.error().Message();
    // The order follows the returned readings, so callers can set ids[i] against seen[i]. If
    // storing fails the list stays empty, and a caller's at(0) then throws.
    std::vector<int64_t> ids;
    if (stored) {
      for (const auto& r : *stored) ids.push_back(r->DeviceID);
    }
    return ids;
  }

  // The column text is pasted into the SELECT, so it may be a whole SQL expression that joins
  // several columns. A device ID without a row makes at(0) throw.
  std::string Column(const std::string& column, int64_t device) {
    return testing_support::FileRows(
               db_.Path(), "SELECT " + column + " FROM device WHERE id = " + std::to_string(device))
        .at(0);
  }

  int64_t now_ = 1000;
};

// Each case is a run of passes; devices are named 1, 2, ... in the order
// they first appear, and every pass must land on the expected ones.
TEST_F(ReadingsTest, DeviceIdentity) {
  // Inside this test the struct hides the fixture method of the same name, so the method has to be
  // called as this->Pass.
  struct Pass {
    std::vector<Seen> seen;
    int64_t computer = 1;
  };
  struct Case {
    std::string name;
    std::vector<Pass> passes;
    // One inner list per pass and one label per detected device, in detection order.
    std::vector<std::vector<int>> devices;
  };
  // The UUID lets this card be recognised at another address, whereas the twin below has nothing
  // but its slot to tell it from an equal card.
  const Seen a{"RTX 3060", 256, "GPU-a"};
  auto at = [](Seen s, int64_t address) {
    s.address = address;
    return s;
  };
  auto with_uuid = [](Seen s, std::optional<std::string> uuid) {
    s.uuid = std::move(uuid);
    return s;
  };
  const Seen twin{"RX 6800", 256};
  // In the second case the last pass detects slot 512 before slot 256, so the expected labels turn
  // from {1, 2} to {2, 1}: identity follows the slot, not the detection order. In the case with
  // two computers, the second pass runs on computer 2 and gets new devices 3 and 4, and the third,
  // back on computer 1, finds 1 and 2 again.
  std::vector<Case> cases = {
      {"a card with a UUID that moves slots stays one device",
       {{{a}}, {{at(a, 512)}}, {{at(a, 2560)}}},
       {{1}, {1}, {1}}},
      {"two identical cards without UUID are two devices, each kept by its slot",
       {{{twin, at(twin, 512)}}, {{twin, at(twin, 512)}}, {{at(twin, 512), twin}}},
       {{1, 2}, {1, 2}, {2, 1}}},
      {"two identical cards that report an empty UUID stay two devices",
       {{{with_uuid(twin, ""), with_uuid(at(twin, 512), "")}},
        {{with_uuid(twin, ""), with_uuid(at(twin, 512), "")}}},
       {{1, 2}, {1, 2}}},
      {"a card without UUID in a new slot is a new device",
       {{{twin}}, {{at(twin, 768)}}},
       {{1}, {2}}},
      {"a renamed device is a new one",
       {{{a}}, {{Seen{"RTX 3060 LHR", 256, "GPU-a"}}}},
       {{1}, {2}}},
      {"another computer's devices never match",
       {{{a, at(twin, 512)}}, {{a, at(twin, 512)}, 2}, {{a, at(twin, 512)}}},
       {{1, 2}, {3, 4}, {1, 2}}},
      {"a device stored with a UUID is found without one at its slot",
       {{{a}}, {{with_uuid(a, std::nullopt)}}},
       {{1}, {1}}},
      {"a device stored without a UUID is not found by a new one",
       {{{with_uuid(a, std::nullopt)}}, {{a}}},
       {{1}, {2}}},
      {"the processor is found by its bus and address 0",
       {{{Seen{"CPU", 0, {}, {}, kBusCPU, kDeviceTypeCPU}, Seen{"CPU", 0}}},
        {{Seen{"CPU", 0, {}, {}, kBusCPU, kDeviceTypeCPU}, Seen{"CPU", 0}}}},
       {{1, 2}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without stored devices, otherwise cards from an earlier case could match.
    // Device readings refer to both other tables and are therefore deleted first.
    db_.Exec("DELETE FROM device_reading;\nDELETE FROM reading;\nDELETE FROM device;");
    std::map<int64_t, int> labels;
    std::vector<std::vector<int>> got;
    for (const Pass& pass : c.passes) {
      std::vector<int> row;
      for (int64_t id : this->Pass(pass.seen, pass.computer)) {
        // The label is computed before the insertion, so the first ID gets 0 + 1 = 1, and an ID
        // already in the map keeps its label. IDs 17, 18 and then 18, 17 give {1, 2} and {2, 1},
        // which keeps the expectations independent of the IDs the database hands out.
        auto [it, added] = labels.try_emplace(id, static_cast<int>(labels.size()) + 1);
        row.push_back(it->second);
      }
      got.push_back(row);
    }
    EXPECT_EQ(got, c.devices);
  }
  // An empty UUID is not stored as one.
  EXPECT_EQ(testing_support::FileRows(db_.Path(), "SELECT COUNT(*) FROM device WHERE uuid = ''"),
            std::vector<std::string>{"0"});
}

TEST_F(ReadingsTest, MatchedDeviceTakesOnlyTheValuesDetectionGives) {
  // Name and slot are the same in all three passes, so they reach one row. Its memory size goes
  // from 8192, through a pass that reports none and leaves it alone, to 4096.
  int64_t id = Pass({{"card", 256, std::nullopt, 8192}}).at(0);
  EXPECT_EQ(Column("memory_size || '|' || IFNULL(uuid, 'NULL')", id), "8192|NULL");
  EXPECT_EQ(Pass({{"card", 256, std::nullopt, std::nullopt}}).at(0), id);
  EXPECT_EQ(Column("memory_size", id), "8192");
  EXPECT_EQ(Pass({{"card", 256, std::nullopt, 4096}}).at(0), id);
  EXPECT_EQ(Column("memory_size", id), "4096");

  // Found through its slot, a device keeps its UUID when detection gives
  // none, and takes one when it does.
  int64_t uuid_card = Pass({{"other", 512, "GPU-x", 1}}).at(0);
  EXPECT_EQ(Pass({{"other", 512, std::nullopt, std::nullopt}}).at(0), uuid_card);
  EXPECT_EQ(Column("uuid", uuid_card), "GPU-x");
}

TEST_F(ReadingsTest, DeviceReadingsCarryTheMeasurementsDetectionGives) {
  auto reading = CreateReading(client_, Computer(1), 5000);
  ASSERT_TRUE(reading);
  EXPECT_EQ((*reading)->Timestamp, 5000);
  auto measured = Detected({"card", 2560});
  measured->CoreTemperature = 61;
  measured->PowerUsage = 116;
  measured->CoreClock = 1777;
  measured->MemoryClock = 7300;
  measured->FanSpeed = 45;
  measured->MemoryTemperature = 80;  // never stored
  // The second device has no measurements, so its columns must come out as NULL, not as 0. Address
  // 2560 is passed before 256 to show that rows are written in the order given.
  auto stored = UpdateDevices(client_, **reading, Computer(1), {measured, Detected({"bare", 256})});
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0]->Edges.Device->Name, "card");
  EXPECT_THAT(testing_support::FileRows(
                  db_.Path(),
                  "SELECT reading_id, bus_id, address, core_temperature, power_usage, core_clock, "
                  "memory_clock, fan_speed, memory_temperature FROM device_reading ORDER BY id"),
              ElementsAre(std::to_string((*reading)->ID) + "|2|2560|61|116|1777|7300|45|NULL",
                          std::to_string((*reading)->ID) + "|2|256|NULL|NULL|NULL|NULL|NULL|NULL"));
}

TEST_F(ReadingsTest, UpdateDevicesStopsAtTheFirstFailureAndKeepsEarlierRows) {
  auto reading = CreateReading(client_, Computer(1), 1);
  ASSERT_TRUE(reading);

  // No bus 99 is seeded. The device "second" is stored before its reading fails on that bus, and
  // "third" is never reached.
  auto bad_bus = UpdateDevices(
      client_, **reading, Computer(1),
      {Detected({"first", 256}), Detected({"second", 512, {}, {}, 99}), Detected({"third", 768})});
  ASSERT_FALSE(bad_bus);
  EXPECT_THAT(bad_bus.error().Message(), StartsWith("failed to create device reading: "));

  // An unknown type fails one step earlier, while the device itself is being stored, so "fourth"
  // leaves no row and the error has a different prefix.
  Seen unknown_type{"fourth", 1024};
  unknown_type.type = 99;
  auto bad_type = UpdateDevices(client_, **reading, Computer(1), {Detected(unknown_type)});
  ASSERT_FALSE(bad_type);
  EXPECT_THAT(bad_type.error().Message(), StartsWith("failed to get or create device: "));

  // Two devices but one device reading remain: the work done before the failure is not rolled
  // back.
  EXPECT_THAT(testing_support::FileRows(db_.Path(), "SELECT name FROM device ORDER BY id"),
              ElementsAre("first", "second"));
  EXPECT_THAT(testing_support::FileRows(db_.Path(), "SELECT address FROM device_reading"),
              ElementsAre("256"));
}

// Two kinds of empty answer are kept apart here. The Last queries and DeviceByID succeed and hold
// nothing, while DeviceCPU and DeviceByPCIAddress fail with a not-found error, so callers must
// check them differently.
TEST_F(ReadingsTest, EmptyStoreHasNoNewestReading) {
  auto last = LastReading(client_);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  auto readings = LastDeviceReadings(client_);
  ASSERT_TRUE(readings);
  EXPECT_FALSE(readings->reading);
  EXPECT_TRUE(readings->device_readings.empty());
  auto devices = LastDevices(client_);
  ASSERT_TRUE(devices);
  EXPECT_FALSE(devices->reading);
  EXPECT_TRUE(devices->devices.empty());
  auto by_id = DeviceByID(client_, 1);
  ASSERT_TRUE(by_id);
  EXPECT_FALSE(*by_id);
  for (auto found : {DeviceCPU(client_), DeviceByPCIAddress(client_, 256)}) {
    ASSERT_FALSE(found);
    EXPECT_TRUE(store::IsNotFound(found.error()));
  }
}

TEST_F(ReadingsTest, QueriesLookAtTheNewestReadingOnly) {
  const Seen cpu{"CPU", 0, {}, {}, kBusCPU, kDeviceTypeCPU};
  // "old card" sits at address 256, which "card a" takes over in the next pass. Finding "card a"
  // there later shows that the older reading is ignored.
  Pass({cpu, {"old card", 256}});
  // The card at 512 is passed before the one at 256, so the order expected below is that of
  // storing, not of address.
  std::vector<int64_t> ids = Pass({cpu, {"card b", 512}, {"card a", 256}});

  auto last = LastDeviceReadings(client_);
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_TRUE(last->reading);
  std::vector<std::string> names;
  for (const auto& r : last->device_readings) {
    ASSERT_TRUE(r->Edges.Device);
    ASSERT_TRUE(r->Edges.Device->Edges.Type);
    ASSERT_TRUE(r->Edges.Device->Edges.Vendor);
    names.push_back(r->Edges.Device->Name + "/" + r->Edges.Device->Edges.Type->Name);
  }
  EXPECT_THAT(names, ElementsAre("CPU/cpu", "card b/gpu", "card a/gpu"));
  auto devices = LastDevices(client_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->devices.size(), 3u);
  EXPECT_EQ(devices->devices[1]->ID, ids[1]);

  auto cpu_device = DeviceCPU(client_);
  ASSERT_TRUE(cpu_device);
  EXPECT_EQ((*cpu_device)->ID, ids[0]);
  EXPECT_EQ((*cpu_device)->Edges.Vendor->ID, kVendorNVIDIA);
  auto at_zero = DeviceByPCIAddress(client_, 0);  // the bus is not compared
  ASSERT_TRUE(at_zero);
  EXPECT_EQ((*at_zero)->ID, ids[0]);
  auto at_256 = DeviceByPCIAddress(client_, 256);
  ASSERT_TRUE(at_256);
  EXPECT_EQ((*at_256)->Name, "card a");
  auto by_id = DeviceByID(client_, ids[1]);
  ASSERT_TRUE(by_id);
  EXPECT_EQ((*by_id)->Name, "card b");
  EXPECT_EQ((*by_id)->Edges.Type->ID, kDeviceTypeGPU);

  // A pass whose detection failed is the newest reading, with no devices,
  // even when its clock stands behind the earlier ones.
  now_ = 0;
  Pass({});
  auto empty = LastDeviceReadings(client_);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->reading);
  EXPECT_EQ(empty->reading->Timestamp, 1);
  EXPECT_TRUE(empty->device_readings.empty());
  // The processor is still in the device table, but the newest reading has no row for it, so the
  // lookup reports not found.
  auto no_cpu = DeviceCPU(client_);
  ASSERT_FALSE(no_cpu);
  EXPECT_TRUE(store::IsNotFound(no_cpu.error()));
}

// The pass's store step: one reading stamped by the pass's clock with its
// device readings, and the pass's failure texts.
TEST_F(ReadingsTest, PassStoresTheReadingUnderTheLock) {
  app::App app(db_.Config().db, client_, tolvane::DefaultSettings(), 0);
  // The fixed clock makes the stored timestamp predictable.
  app.clock = [] { return int64_t{777}; };
  ASSERT_TRUE(app.StoreReading(Computer(1), {Detected({"card", 256})}));
  EXPECT_THAT(testing_support::FileRows(db_.Path(), "SELECT timestamp, computer_id FROM reading"),
              ElementsAre("777|1"));
  EXPECT_THAT(testing_support::FileRows(db_.Path(), "SELECT COUNT(*) FROM device_reading"),
              ElementsAre("1"));
  // Released on every way out: a second store does not wait for it.
  auto no_computer = app.StoreReading(Computer(99), {});
  ASSERT_FALSE(no_computer);
  EXPECT_THAT(no_computer.error().Message(), StartsWith("failed to create reading: "));
  // The message shows both layers: the prefix of StoreReading, then that of UpdateDevices.
  auto bad_bus = app.StoreReading(Computer(1), {Detected({"card", 256, {}, {}, 99})});
  ASSERT_FALSE(bad_bus);
  EXPECT_THAT(bad_bus.error().Message(),
              StartsWith("failed to update devices: failed to create device reading: "));
  // This succeeds only if the failed stores above released the mutex. It also takes the mutex,
  // hence the unlock that follows.
  EXPECT_TRUE(app.mutex.try_lock());
  app.mutex.unlock();
}

}  // namespace
}  // namespace hardware
