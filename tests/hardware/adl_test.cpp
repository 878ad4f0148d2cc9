// The probe tool's document, and the tool itself run over the fake display
// library.
#include "daemon/hardware/adl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>

#include "daemon/hardware/readings.h"
#include "platform/executable.h"
#include "tests/hardware/hardware_fixture.h"
#include "tests/support/db.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The document holds more keys than the parser's result shows, such as "udid" and the null
// "json_sentinel", and they must not make it fail. Each value checked below is the document's own
// number, with no change of unit.
TEST(ProbeDocumentTest, ReadsTheKeysItUses) {
  auto devices = ParseADLOutput(R"({
    "driver": {"version": "23.40.02", "build": "b"},
    "gpus": [
      {"adl_adapter_index": 0, "pci_address": "05:00.0", "name": "AMD Radeon RX 6900 XT",
       "udid": "u", "vendor_id": 1002, "present": true, "exist": true,
       "asic_types": ["ADL_ASIC_DISCRETE"], "memory_type": "GDDR6", "memory_size": 17163091968,
       "overdrive_supported": true, "overdrive_version": 8, "temperature": 65,
       "fan_speed_percent": 40, "fan_speed_rpm": 1500, "core_clock": 2100, "memory_clock": 1000,
       "power_draw": 210, "gpu_utilization": 99, "json_sentinel": null},
      {"pci_address": "0c:00.0", "name": "AMD Radeon Graphics",
       "asic_types": ["ADL_ASIC_DISCRETE", "ADL_ASIC_INTEGRATED"], "json_sentinel": null}
    ]
  })");
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 2u);
  const ADLDevice& first = (*devices)[0];
  EXPECT_EQ(first.PCIAddress, "05:00.0");
  EXPECT_EQ(first.ProductName, "AMD Radeon RX 6900 XT");
  EXPECT_EQ(first.MemorySize, 17163091968);
  EXPECT_EQ(first.Integrated, false);
  EXPECT_EQ(first.GPUTemperature, 65);
  EXPECT_EQ(first.FanSpeed, 40);
  EXPECT_EQ(first.CoreClock, 2100);
  EXPECT_EQ(first.MemoryClock, 1000);
  EXPECT_EQ(first.PowerDraw, 210);
  // The document has no key for the memory's temperature, so even this full entry leaves the field
  // empty.
  EXPECT_EQ(first.MemoryTemperature, std::nullopt);

  // What the tool could not read it leaves out, and so it stays absent.
  const ADLDevice& second = (*devices)[1];
  // The list names both kinds of ASIC, and the integrated one decides.
  EXPECT_EQ(second.Integrated, true);
  EXPECT_EQ(second.MemorySize, std::nullopt);
  EXPECT_EQ(second.GPUTemperature, std::nullopt);
  EXPECT_EQ(second.PowerDraw, std::nullopt);

  // Without "asic_types" the answer is unknown, which is kept apart from the false that a purely
  // discrete card gets.
  auto without_asic = ParseADLOutput(R"({"gpus": [{"pci_address": "01:00.0"}]})");
  ASSERT_TRUE(without_asic);
  EXPECT_EQ((*without_asic)[0].Integrated, std::nullopt);
  // A machine without cards is a success with an empty list, not an error.
  auto no_gpus = ParseADLOutput(R"({"driver": {}, "gpus": []})");
  ASSERT_TRUE(no_gpus);
  EXPECT_TRUE(no_gpus->empty());
}

// One value of the wrong type refuses the whole document instead of dropping that value or card: a
// size given as text, a fraction where a whole number belongs, a number for a flag. A log line
// ahead of the JSON does so too.
TEST(ProbeDocumentTest, RefusesWhatIsNoDocument) {
  for (const std::string& text : {
           std::string("Set PageSize: ADL_OK\n{"),
           std::string(""),
           std::string("[]"),
           std::string(R"({"gpus": {}})"),
           std::string(R"({"gpus": [{"memory_size": "16 GB"}]})"),
           std::string(R"({"gpus": [{"temperature": 65.5}]})"),
           std::string(R"({"gpus": [{"asic_types": [1]}]})"),
           std::string(R"({"gpus": [{"present": 1}]})"),
           std::string(R"({"driver": {"version": 23}})"),
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseADLOutput(text));
  }
}

class ProbeProgramTest : public hardware_test::DetectionTest {
 protected:
  void SetUp() override {
    DetectionTest::SetUp();
    // This address agrees with bus 5, device 0, function 0 in kNavi21OnBus5, so the OS and the
    // probe tool describe the same card.
    tree_.Add(AmdNavi21("0000:05:00.0"));
    // The probe tool finds the fake library by its bare name.
#ifdef _WIN32
    const char* path = std::getenv("PATH");
    // The fake's folder goes first so that its library is found before another of that name; the
    // rest of PATH stays usable.
    testing_support::SetEnv("PATH", std::string(FAKE_ADL_DIR) + ";" + (path ? path : ""));
#else
    // The loader reads this variable when a program starts, so it takes effect in the probe tool's
    // process, not in this one.
    testing_support::SetEnv("LD_LIBRARY_PATH", FAKE_ADL_DIR);
#endif
  }

  // The fake display library answers from this scenario.
  void Scenario(const std::string& json) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool opens it. A later call overwrites it.
    std::ofstream(dir_.File("scenario.json")) << json;
    testing_support::SetEnv("FAKE_ADL_SCENARIO", dir_.File("scenario.json"));
  }

  testing_support::TempDir dir_;
};

// The library's raw units differ from the stored ones: temperature 65500 becomes 65, the clocks
// 150000 and 100000 become 1500 and 1000, and power 32640 becomes 127 (32640 / 256 = 127.5,
// fraction dropped).
constexpr const char* kNavi21OnBus5 = R"({
  "driver": {"build": "b", "version": "23.40"},
  "adapters": [{
    "bus": 5, "device": 0, "function": 0, "vendor": 1002, "present": 1, "exist": 1,
    "name": "AMD Radeon RX 6900 XT", "asic": [1, 1],
    "memory": {"size": 17163091968, "type": "GDDR6", "bandwidth": 512000},
    "overdrive": [1, 1, 7],
    "temperature": 65500, "fan_percent": 40, "fan_rpm": 1500,
    "activity": [150000, 100000, 1100, 99, 2, 0, 16, 16],
    "power": 32640
  }]
})";

// The card as the OS and the probe tool see it, stored as a device and a
// reading.
TEST_F(ProbeProgramTest, AmdCardOnBusFiveIsStoredWithItsIdentityAndSensors) {
  // The scenario has to be in place before Cards() runs the tool.
  Scenario(kNavi21OnBus5);
  Store(Cards());

  // The ids are stored in decimal: 4098 is 0x1002, 29631 is 0x73bf and 768 is 0x300. The memory
  // size comes from the probe; the OS values alone leave it empty.
  EXPECT_THAT(
      testing_support::FileRows(
          db_.Path(),
          "SELECT name, pci_vendor_id, pci_device_id, pci_subsystem_id, pci_subsystem_vendor_id, "
          "pci_revision_id, pci_class_code, vendor_id, type_id, memory_size, integrated, uuid "
          "FROM device"),
      ElementsAre(std::string(fakes::FakePciTree::kAmdNavi21) +
                  "|4098|29631|3642|4098|193|768|1|2|17163091968|0|NULL"));
  // The address packs the bus above the low eight bits: 5 * 256 + 0 = 1280 for 05:00.0.
  EXPECT_THAT(testing_support::FileRows(
                  db_.Path(),
                  "SELECT address, bus_id, core_temperature, fan_speed, core_clock, "
                  "memory_clock, power_usage, memory_temperature FROM device_reading"),
              ElementsAre("1280|2|65|40|1500|1000|127|NULL"));
}

// Whatever goes wrong with the tool, the card keeps its OS values and one
// line is logged.
TEST_F(ProbeProgramTest, FailingProbeLeavesTheOsValues) {
  testing_support::TempDir no_tool;
  struct Case {
    std::string name;
    std::string folder;
    std::string scenario;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"library fails", CARDPROBE_DIR, R"({"statuses": {"ADL2_Main_Control_Create": -1}})",
       "exit status 1"},
      // The error names the program it could not start.
      {"no tool", no_tool.Path().string(), kNavi21OnBus5,
       (no_tool.Path() / platform::ProgramFileName("cardprobe")).string()},
  };
#ifndef _WIN32
  // A shell script stands in for a tool whose output is no document (a
  // Linux case: Windows runs no script as a program).
  testing_support::TempDir bad_tool;
  // The script exits with success, so this case fails on the output and not on the exit status.
  // The stream is closed before the script is run, as Linux refuses to execute a file still open
  // for writing.
  std::ofstream(bad_tool.File("cardprobe")) << "#!/bin/sh\necho 'Set PageSize: ADL_OK'\n";
  ::chmod(bad_tool.File("cardprobe").c_str(), 0755);
  cases.push_back({"no document", bad_tool.Path().string(), kNavi21OnBus5, "invalid JSON"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detection_.probe_folder = c.folder;
    Scenario(c.scenario);
    // The log keeps the lines of earlier cases, so each case counts from where it starts.
    size_t before = Lines().size();

    hardware::DeviceReadings cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]->Address, 1280);
    EXPECT_EQ(cards[0]->Edges.Device->PciDeviceID, 0x73bf);
    // Values that only the probe supplies stay absent rather than becoming zero.
    EXPECT_EQ(cards[0]->Edges.Device->MemorySize, std::nullopt);
    EXPECT_EQ(cards[0]->CoreTemperature, std::nullopt);
    std::vector<std::string> lines = Lines();
    // This stops the test before back() could be called on an empty list.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), StartsWith("failed to get ADL devices: "));
    EXPECT_THAT(lines.back(), HasSubstr(c.error_part));
  }
}

}  // namespace
}  // namespace hardware
