// The processor, the graphics cards of the OS enumeration and how the
// vendor tools' values are merged into them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/app/app.h"
#include "daemon/hardware/readings.h"
#include "tests/fakes/nvidia_smi/fake_nvidia_smi.h"
#include "tests/hardware/hardware_fixture.h"

namespace hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using hardware_test::DetectionTest;

// A missing brand is passed as nullopt, which CPUBrandName tells apart from an empty one.
platform::CpuIdentity Cpu(std::string vendor, std::optional<std::string> brand) {
  return {std::move(vendor), std::move(brand)};
}

TEST(CpuBrandTest, NameEndsAtTheFirstNulWithoutOuterBlanks) {
  // The cut at the first NUL has to come before the trim: the two blanks after "Processor" sit in
  // front of the eight NULs and would not be at the end of the text otherwise.
  EXPECT_EQ(
      CPUBrandName(std::string("  AMD Ryzen 9 5950X 16-Core Processor  ") + std::string(8, '\0')),
      "AMD Ryzen 9 5950X 16-Core Processor");
  // The explicit length 13 (5 letters, the NUL, 7 letters) keeps the text behind the NUL in the
  // string; without it the literal would already end at "Intel".
  EXPECT_EQ(CPUBrandName(std::string("Intel\0garbage", 13)), "Intel");
  // A brand of nothing but NULs is present but empty and stays "", while an absent one becomes
  // "unknown".
  EXPECT_EQ(CPUBrandName(std::string(48, '\0')), "");
  EXPECT_EQ(CPUBrandName(std::nullopt), "unknown");
}

TEST_F(DetectionTest, ProcessorIsReadAtAddressZeroOnTheCpuBus) {
  struct Case {
    std::string vendor;
    int64_t vendor_id;
  };
  // Two different vendor strings lead to the same AMD row, so the vendor is looked up by the whole
  // string and not by one fixed spelling for each maker.
  for (const Case& c : std::vector<Case>{{"GenuineIntel", kVendorIntel},
                                         {"AuthenticAMD", kVendorAMD},
                                         {"AMDisbetter!", kVendorAMD}}) {
    SCOPED_TRACE(c.vendor);
    // The lambda holds c by reference, so it may only be called within this turn of the loop; the
    // next turn replaces it.
    detection_.cpu_identity = [&] { return Cpu(c.vendor, std::string(" Some CPU ")); };
    auto cpu = GetCPU(client_, detection_);
    // The result has two layers: this assertion rules out an error, the next one a success without
    // a processor. Only then may the double dereference below reach the reading.
    ASSERT_TRUE(cpu) << cpu.error().Message();
    ASSERT_TRUE(*cpu);
    const store::DeviceReading& reading = **cpu;
    EXPECT_EQ(reading.Address, 0);
    EXPECT_EQ(reading.BusID, kBusCPU);
    ASSERT_TRUE(reading.Edges.Bus);
    EXPECT_EQ(reading.Edges.Bus->ID, kBusCPU);
    const store::Device& device = *reading.Edges.Device;
    EXPECT_EQ(device.Name, "Some CPU");
    EXPECT_EQ(device.Edges.Type->ID, kDeviceTypeCPU);
    EXPECT_EQ(device.Edges.Vendor->ID, c.vendor_id);
    // A processor carries no PCI vendor, the value by which the merges of the vendor tools pick
    // their cards, and it comes without a temperature.
    EXPECT_EQ(device.PciVendorID, std::nullopt);
    EXPECT_EQ(reading.CoreTemperature, std::nullopt);
  }
}

// A processor of another vendor (or one a virtual machine hides) costs only
// itself: the cards are still found and stored.
TEST_F(DetectionTest, UnknownProcessorVendorIsSkippedAndTheCardsAreKept) {
  // Two of the three devices must drop out for different reasons: the Intel card by its vendor,
  // the processor by its unknown vendor string. Only the AMD card is left.
  tree_.Add(IntelGraphics("0000:00:02.0"));
  tree_.Add(AmdNavi21("0000:05:00.0"));
  // No probe program can be started from a folder that does not exist, so the AMD card stands on
  // its enumerated values.
  detection_.probe_folder = "/nonexistent";
  detection_.cpu_identity = [] { return Cpu("HygonGenuine", std::string("Hygon C86 7185")); };

  auto readings = SystemDeviceReadings(client_, detection_);
  ASSERT_TRUE(readings) << readings.error().Message();
  ASSERT_EQ(readings->size(), 1u);
  EXPECT_EQ((*readings)[0]->Edges.Device->Name, fakes::FakePciTree::kAmdNavi21);
  // Looks for the one line among others, because the probe that cannot start may log a line of its
  // own.
  EXPECT_THAT(Lines(),
              testing::Contains("skipping the processor: unknown CPU vendor: HygonGenuine"));

  Store(*readings);
  // One row of type 2 and vendor 1, the AMD card: neither the processor nor the Intel card has
  // left a device row behind.
  EXPECT_THAT(testing_support::FileRows(db_.Path(), "SELECT type_id, vendor_id FROM device"),
              ElementsAre("2|1"));
}

TEST_F(DetectionTest, ProcessorComesFirstThenTheCardsInBusOrder) {
  // The cards are added with the higher bus first, so the expected order cannot come from the
  // order of adding.
  tree_.Add(NvidiaRtx3060("0000:0a:00.0"));
  tree_.Add(AmdNavi21("0000:05:00.0"));
  // The vendor id is the same 0x10de as that of the NVIDIA card above, so only the device class
  // can keep this one out of the list.
  tree_.Add({"0000:03:00.0", 0x020000, 0x10de, 0x1234, 0, 0, 0, std::nullopt});  // not display
  detection_.probe_folder = "/nonexistent";
  // With a failing tool the NVIDIA card is listed by its enumerated values alone.
  fakes::FakeNvidiaSmi smi("fail");

  auto readings = SystemDeviceReadings(client_, detection_);
  ASSERT_TRUE(readings) << readings.error().Message();
  // Each entry reads name@address/bus/vendor. The address packs the bus into the bits above the
  // low byte, so 05:00.0 gives 5 * 256 = 1280 and 0a:00.0 gives 10 * 256 = 2560; the processor has
  // address 0 on bus 1.
  std::vector<std::string> seen;
  for (const auto& r : *readings) {
    seen.push_back(r->Edges.Device->Name + "@" + std::to_string(r->Address) + "/" +
                   std::to_string(r->BusID) + "/v" +
                   std::to_string(r->Edges.Device->Edges.Vendor->ID));
  }
  EXPECT_THAT(seen, ElementsAre("Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz@0/1/v3",
                                std::string(fakes::FakePciTree::kAmdNavi21) + "@1280/2/v1",
                                std::string(fakes::FakePciTree::kNvidiaRtx3060) + "@2560/2/v2"));
}

// Cards of other vendors are skipped, and a vendor tool runs only for a card
// of its vendor.
TEST_F(DetectionTest, OtherVendorsStartNoTool) {
  tree_.Add(IntelGraphics("0000:00:02.0"));
  // This scenario would answer with a full report, so an empty list of runs shows that the tool
  // was not started, not that it failed.
  fakes::FakeNvidiaSmi smi("current-driver");
  detection_.probe_folder = "/nonexistent";
  EXPECT_TRUE(Cards().empty());
  EXPECT_TRUE(smi.Runs().empty());
  // A card of another vendor is dropped without a log line, unlike a processor of an unknown
  // vendor.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DetectionTest, EnumerationOrCatalogueFailureFailsTheList) {
  // An unreadable device root fails the whole list, although the processor could still be read:
  // there is no partial result.
  detection_.display.pci_devices_root = "/nonexistent/devices";
  auto missing_root = SystemDeviceReadings(client_, detection_);
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error().Message(), "open /nonexistent/devices: No such file or directory");

  detection_.display.pci_devices_root = tree_.Root();
  // Bus 2 is the row the cards refer to. The tree holds no card here, so the error also shows that
  // the row is looked up before there is anything to attach to it.
  db_.Exec("DELETE FROM bus WHERE id = 2");
  auto no_bus = GraphicsCards(client_, detection_);
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(store::IsNotFound(no_bus.error()));
}

// Builds the least a merge needs to find its card, an address and a PCI vendor; all else stays
// unset so that merged values stand out.
store::DeviceReading Card(int64_t pci_vendor, int64_t address) {
  store::DeviceReading reading;
  reading.Address = address;
  reading.Edges.Device = std::make_shared<store::Device>();
  reading.Edges.Device->PciVendorID = pci_vendor;
  return reading;
}

TEST(MergeTest, ReadingTakesItsVendorsDevicesByAddressAndTheLastMatchStands) {
  // The first two readings share address 256 (01:00.0) and differ only in their vendor, so a merge
  // that compared addresses alone would write into both. The third is 0a:1f.7, which is 10 * 256 +
  // 31 * 8 + 7 = 2815.
  DeviceReadings readings = {std::make_shared<store::DeviceReading>(Card(kPciVendorNVIDIA, 256)),
                             std::make_shared<store::DeviceReading>(Card(kPciVendorAMD, 256)),
                             std::make_shared<store::DeviceReading>(Card(kPciVendorNVIDIA, 2815))};
  NvidiaSMIDevice first;
  first.PCIAddress = "00000000:01:00.0";
  first.UUID = "GPU-first";
  first.FBMemoryTotal = 8192;
  first.PowerDraw = 100;
  // The copy keeps the address and the memory size of the first, so both match the same reading
  // and the later one decides each value.
  NvidiaSMIDevice second = first;
  second.UUID = "GPU-second";
  second.PowerDraw = std::nullopt;
  NvidiaSMIDevice upper;
  // The tool prints a long domain and capital digits; this address must still match the reading at
  // 2815, which is written 0a:1f.7.
  upper.PCIAddress = "00000000:0A:1F.7";
  upper.UUID = "GPU-upper";
  MergeNvidiaSMI(readings, {first, second, upper});

  EXPECT_EQ(readings[0]->Edges.Device->UUID, "GPU-second");
  // Both matches carry 8192, so the size remains even though the second match cleared the power.
  EXPECT_EQ(readings[0]->Edges.Device->MemorySize, 8192);
  EXPECT_EQ(readings[0]->PowerUsage, std::nullopt);          // the last match's absent value stands
  EXPECT_EQ(readings[1]->Edges.Device->UUID, std::nullopt);  // AMD: not an NVIDIA match
  EXPECT_EQ(readings[2]->Edges.Device->UUID, "GPU-upper");

  ADLDevice amd_a;
  // The probe tool's addresses come without a domain, unlike those of the NVIDIA report.
  amd_a.PCIAddress = "01:00.0";
  amd_a.MemorySize = 1;
  amd_a.Integrated = false;
  amd_a.GPUTemperature = 50;
  ADLDevice amd_b = amd_a;
  amd_b.MemorySize = 2;
  amd_b.Integrated = true;
  ADLDevice upper_amd = amd_a;
  upper_amd.PCIAddress = "0A:1F.7";  // no case folding for the probe tool
  MergeADL(readings, {amd_a, amd_b, upper_amd});
  EXPECT_EQ(readings[1]->Edges.Device->MemorySize, 2);
  EXPECT_EQ(readings[1]->Edges.Device->Integrated, true);
  EXPECT_EQ(readings[1]->CoreTemperature, 50);
  // The NVIDIA card at the same address 256 takes nothing from the AMD devices.
  EXPECT_EQ(readings[0]->Edges.Device->Integrated, std::nullopt);
}

// A routine update of the system's PCI name database between two starts
// renames the cards it names. A card its driver names stays the one device
// row it was, with its benchmarks and settings; only a card no driver knows
// is taken for a new one.
TEST_F(DetectionTest, ReplacedPciNameDatabaseKeepsTheDeviceRowOfACardItsDriverNames) {
  // The second argument is the name the driver gives. The third card below is added without one,
  // so its name has to come from the database file.
  tree_.Add(NvidiaRtx3060("0000:0a:00.0"), "NVIDIA GeForce RTX 3060");
  tree_.Add(AmdNavi21("0000:05:00.0"), "AMD Radeon RX 6800 XT");
  tree_.Add({"0000:0b:00.0", 0x030000, 0x10de, 0x1b80, 0x10de, 0x119e, 0xa1, std::nullopt});
  // A failing tool merges no UUID, so the rows can only be found again by what the OS gives.
  fakes::FakeNvidiaSmi smi("fail");

  tolvane::Settings settings = tolvane::DefaultSettings();
  settings.pci_devices_root = tree_.Root();
  settings.system_root = tree_.SystemRoot();
  settings.probe_folder = "/nonexistent";
  // Plays one start of the daemon. The detection is rebuilt from the settings first, which throws
  // away the fixture's values, so the name file and the processor must be set after it. A failed
  // ASSERT leaves only the lambda, not the test.
  auto start = [&](const std::string& pci_ids_file) {
    detection_ = DetectionFromSettings(settings);
    detection_.display.pci_ids_file = pci_ids_file;
    detection_.cpu_identity = [] { return Cpu("GenuineIntel", std::string("i7")); };
    auto readings = SystemDeviceReadings(client_, detection_);
    ASSERT_TRUE(readings) << readings.error().Message();
    Store(*readings);
  };
  start(tree_.IdsFile());
  // The next version of the database, with other names for all three.
  const std::string updated = tree_.SystemRoot() + "/pci.ids.new";
  // The stream is a temporary that closes at the end of this statement, so the file is fully
  // written before the second start reads it.
  std::ofstream(updated) << "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                            "\t73bf  Navi 21 [Radeon RX 6800/6800 XT/6900 XT]\n"
                            "10de  NVIDIA Corporation\n"
                            "\t1b80  GP104 [GeForce GTX 1080 8GB]\n"
                            "\t2503  GA106 [GeForce RTX 3060 Lite Hash Rate]\n";
  start(updated);

  // Ordering by the lowest id gives the order of first storing: bus 05, bus 0a, then the third
  // card under its old and its new name. Type 2 leaves the processor out, and a count of 1 shows
  // that no name was stored twice.
  EXPECT_THAT(testing_support::FileRows(db_.Path(),
                                        "SELECT name, count(*) FROM device WHERE type_id = 2 "
                                        "GROUP BY name ORDER BY min(id)"),
              ElementsAre("AMD Radeon RX 6800 XT|1", "NVIDIA GeForce RTX 3060|1",
                          "NVIDIA Corporation GP104 [GeForce GTX 1080]|1",
                          "NVIDIA Corporation GP104 [GeForce GTX 1080 8GB]|1"));
  // Two starts gave two readings, and both hang on the one device row.
  EXPECT_THAT(testing_support::FileRows(db_.Path(),
                                        "SELECT count(*) FROM device_reading "
                                        "JOIN device ON device.id = device_id "
                                        "WHERE device.name LIKE '%RTX 3060'"),
              ElementsAre("2"));
}

// The pass's hardware step: a failure is logged and the pass goes on with
// no readings; a hung vendor tool is killed and the pass goes on with the
// card's OS values.
TEST_F(DetectionTest, PassStepSurvivesFailuresAndHungTools) {
  app::App app(db_.Config().db, client_, tolvane::DefaultSettings(), 0);
  // The app gets its own copy, so the changes below do not reach the fixture's detection_.
  app.detection = detection_;
  app.detection.display.pci_devices_root = "/nonexistent/devices";
  EXPECT_TRUE(app.ReadSystemDevices().empty());
  EXPECT_THAT(Lines(), ElementsAre("failed to get system device readings: open "
                                   "/nonexistent/devices: No such file or directory"));

  tree_.Add(NvidiaRtx3060("0000:0a:00.0"));
  app.detection.display.pci_devices_root = tree_.Root();
  // The hanging tool ends only at this limit, so a short one keeps the test quick.
  app.detection.tool_timeout = std::chrono::milliseconds(200);
  fakes::FakeNvidiaSmi smi("hang");
  hardware::DeviceReadings readings = app.ReadSystemDevices();
  // Index 0 is the processor and index 1 the card, whose address 0a:00.0 is 10 * 256 = 2560. Both
  // survive the killed tool.
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[1]->Address, 2560);
  // The line of the first, failed pass is still in the list, so only the last one is looked at.
  EXPECT_THAT(Lines().back(), StartsWith("failed to get NVIDIA SMI devices: "));
  EXPECT_THAT(Lines().back(), HasSubstr("killed"));
}

}  // namespace
}  // namespace hardware
