// The NVIDIA management tool's report, read value by value, and the tool
// itself run from the search path or the driver's own folder.
#include "daemon/hardware/nvidia_smi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/fakes/nvidia_smi/fake_nvidia_smi.h"
#include "tests/hardware/hardware_fixture.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace hardware {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A file that cannot be opened gives an empty string, which the parser then refuses as no XML.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A report with one gpu element around `inner`.
std::string Report(const std::string& inner) {
  return "<?xml version=\"1.0\" ?>\n"
         "<!DOCTYPE nvidia_smi_log SYSTEM \"nvsmi_device_v12.dtd\">\n"
         "<nvidia_smi_log><driver_version>570.86.16</driver_version><gpu id=\"x\">" +
         inner + "</gpu></nvidia_smi_log>";
}

// Parses a report that must hold exactly one gpu. The failures recorded here do not stop the test;
// the caller gets a device without values, and its own comparisons go on. The error is tested
// before the size, so front() is reached only with one element in the list.
NvidiaSMIDevice Only(const std::string& report) {
  auto devices = ParseNvidiaSMIXML(report);
  EXPECT_TRUE(devices) << devices.error().Message();
  if (!devices || devices->size() != 1) {
    ADD_FAILURE() << "expected one gpu";
    return {};
  }
  return devices->front();
}

TEST(NvidiaSmiReportTest, CurrentDriverReportGivesEveryValue) {
  // The expected values below are the numbers of the report without their units, and the power is
  // rounded to whole watts.
  NvidiaSMIDevice gpu = Only(ReadFile(fakes::FakeNvidiaSmi::Scenario("current-driver")));
  EXPECT_EQ(gpu.PCIAddress, "00000000:0A:00.0");
  EXPECT_EQ(gpu.ProductName, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(gpu.Architecture, "Ampere");
  EXPECT_EQ(gpu.UUID, "GPU-5b1d3c6e-8f0a-4e2b-9c7d-1a2b3c4d5e6f");
  EXPECT_EQ(gpu.FBMemoryTotal, 12288);
  EXPECT_EQ(gpu.FanSpeed, 45);
  EXPECT_EQ(gpu.GPUTemperature, 61);
  // A value the tool prints as N/A becomes absent and not 0, which would pass for a measurement.
  EXPECT_EQ(gpu.MemoryTemperature, std::nullopt);  // "N/A"
  EXPECT_EQ(gpu.PowerDraw, 116);                   // average_power_draw 115.50 W
  EXPECT_EQ(gpu.SMClock, 1777);
  EXPECT_EQ(gpu.MemoryClock, 7300);
}

// Drivers differ in where (and whether) they print the power.
TEST(NvidiaSmiReportTest, PowerComesFromTheFirstElementThatHasIt) {
  struct Case {
    std::string name;
    std::string inner;
    std::optional<int64_t> watts;
  };
  // The elements are tried in the order power_draw, average_power_draw, instant_power_draw, and
  // the first with a readable number wins. Numbers are rounded to the nearest watt: 115.49 gives
  // 115, while 115.50 gives 116 and 77.5 gives 78. When no element holds a number the power is
  // absent.
  for (const Case& c : std::vector<Case>{
           {"old driver", "<power_readings><power_draw>115.49 W</power_draw></power_readings>",
            115},
           {"half rounds away from zero",
            "<gpu_power_readings><power_draw>115.50 W</power_draw></gpu_power_readings>", 116},
           {"current driver: average only",
            "<gpu_power_readings><average_power_draw>98.20 W</average_power_draw>"
            "<instant_power_draw>140.00 W</instant_power_draw></gpu_power_readings>",
            98},
           {"instant only",
            "<gpu_power_readings><instant_power_draw>77.5 W</instant_power_draw>"
            "</gpu_power_readings>",
            78},
           {"N/A", "<gpu_power_readings><power_draw>N/A</power_draw></gpu_power_readings>",
            std::nullopt},
           {"an old N/A gives way to a newer number",
            "<power_readings><power_draw>N/A</power_draw></power_readings>"
            "<gpu_power_readings><power_draw>100.00 W</power_draw></gpu_power_readings>",
            100},
           {"an average N/A gives way to the instant reading",
            "<gpu_power_readings><average_power_draw>N/A</average_power_draw>"
            "<instant_power_draw>9.23 W</instant_power_draw></gpu_power_readings>",
            9},
           {"an unreadable average gives way too",
            "<gpu_power_readings><average_power_draw>[Unknown Error]</average_power_draw>"
            "<instant_power_draw>11.82 W</instant_power_draw></gpu_power_readings>",
            12},
           {"every element N/A",
            "<gpu_power_readings><average_power_draw>N/A</average_power_draw>"
            "<instant_power_draw>N/A</instant_power_draw></gpu_power_readings>",
            std::nullopt},
           {"an empty old element does not",
            "<power_readings><power_draw></power_draw></power_readings>"
            "<gpu_power_readings><power_draw>100.00 W</power_draw></gpu_power_readings>",
            100},
           {"unreadable",
            "<gpu_power_readings><power_draw>[Unknown Error]</power_draw>"
            "</gpu_power_readings>",
            std::nullopt},
           // The search goes element by element, each element in both
           // sections, not section by section: an old section that is
           // present without a number never hides the newer one, and a
           // later element of the old section never wins over an earlier
           // element of the newer one.
           {"an old section without any number gives way",
            "<power_readings><power_state>P2</power_state><power_draw>N/A</power_draw>"
            "<average_power_draw>[Unknown Error]</average_power_draw></power_readings>"
            "<gpu_power_readings><instant_power_draw>77.5 W</instant_power_draw>"
            "</gpu_power_readings>",
            78},
           {"an earlier element of the newer section wins over a later one of the old",
            "<power_readings><average_power_draw>50.00 W</average_power_draw></power_readings>"
            "<gpu_power_readings><power_draw>100.00 W</power_draw></gpu_power_readings>",
            100},
           {"the old section first for the same element",
            "<power_readings><average_power_draw>50.00 W</average_power_draw></power_readings>"
            "<gpu_power_readings><average_power_draw>100.00 W</average_power_draw>"
            "<instant_power_draw>30.00 W</instant_power_draw></gpu_power_readings>",
            50},
           {"none at all", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // The uuid keeps the gpu element from being empty in the case without any power element, so
    // that case tests a missing value and not a missing card.
    EXPECT_EQ(Only(Report("<uuid>GPU-1</uuid>" + c.inner)).PowerDraw, c.watts);
  }
}

// Driver 590 on Turing cards prints "N/A" as the average and the value as
// the instant reading, for every card of the report.
TEST(NvidiaSmiReportTest, CurrentDriverOnTuringGivesTheInstantPower) {
  auto devices = ParseNvidiaSMIXML(ReadFile(fakes::FakeNvidiaSmi::Scenario("driver-590-turing")));
  ASSERT_TRUE(devices) << devices.error().Message();
  // Two cards in one report show that the fallback to the instant reading is made for each gpu by
  // itself.
  ASSERT_EQ(devices->size(), 2u);
  const NvidiaSMIDevice& first = (*devices)[0];
  EXPECT_EQ(first.PCIAddress, "00000000:01:00.0");
  EXPECT_EQ(first.Architecture, "Turing");
  EXPECT_EQ(first.FBMemoryTotal, 8192);
  // The average is N/A here, so the search moves on, and 9.23 is rounded down to 9.
  EXPECT_EQ(first.PowerDraw, 9);  // instant_power_draw 9.23 W
  EXPECT_EQ(first.SMClock, 300);
  const NvidiaSMIDevice& second = (*devices)[1];
  EXPECT_EQ(second.PCIAddress, "00000000:02:00.0");
  // 11.82 is rounded up to 12, which cutting off the decimals would not give.
  EXPECT_EQ(second.PowerDraw, 12);  // instant_power_draw 11.82 W
  EXPECT_EQ(second.GPUTemperature, 47);
  EXPECT_EQ(second.FanSpeed, 41);
}

// One value that is missing or unreadable takes no other value with it.
TEST(NvidiaSmiReportTest, EachValueStandsOnItsOwn) {
  // Holds one readable number or text for each value tested below; each case then damages a single
  // place and checks the neighbours.
  const std::string full =
      "<product_architecture>Turing</product_architecture><uuid>GPU-2</uuid>"
      "<pci><pci_bus_id>00000000:01:00.0</pci_bus_id></pci><fan_speed>30 %</fan_speed>"
      "<fb_memory_usage><total>6144 MiB</total></fb_memory_usage>"
      "<temperature><gpu_temp>50 C</gpu_temp><memory_temp>70 C</memory_temp></temperature>"
      "<power_readings><power_draw>60.00 W</power_draw></power_readings>"
      "<clocks><sm_clock>1500 MHz</sm_clock><mem_clock>6000 MHz</mem_clock></clocks>";
  NvidiaSMIDevice whole = Only(Report(full));
  // Shows that the memory temperature is read while it is there, so its absence in the next case
  // comes from the removed element.
  EXPECT_EQ(whole.MemoryTemperature, 70);

  // Cuts the part out of the full report, or puts the replacement in its place, and parses the
  // result. The part must occur in the report letter for letter: otherwise find gives npos and
  // replace throws out_of_range.
  auto without = [&](const std::string& part, const std::string& replacement = "") {
    std::string inner = full;
    inner.replace(inner.find(part), part.size(), replacement);
    return Only(Report(inner));
  };
  // The GPU temperature stands in the same parent element as the removed one and must still be
  // read.
  NvidiaSMIDevice no_memory_temp = without("<memory_temp>70 C</memory_temp>");
  EXPECT_EQ(no_memory_temp.MemoryTemperature, std::nullopt);
  EXPECT_EQ(no_memory_temp.GPUTemperature, 50);
  EXPECT_EQ(no_memory_temp.UUID, "GPU-2");
  EXPECT_EQ(no_memory_temp.FBMemoryTotal, 6144);
  EXPECT_EQ(no_memory_temp.PowerDraw, 60);
  EXPECT_EQ(no_memory_temp.SMClock, 1500);
  EXPECT_EQ(no_memory_temp.MemoryClock, 6000);
  EXPECT_EQ(no_memory_temp.FanSpeed, 30);

  NvidiaSMIDevice no_architecture = without("<product_architecture>Turing</product_architecture>");
  EXPECT_EQ(no_architecture.Architecture, std::nullopt);
  EXPECT_EQ(no_architecture.FBMemoryTotal, 6144);

  // Here the element stays and only its text changes, which tests an unreadable value instead of a
  // missing element.
  NvidiaSMIDevice memory_na = without("6144 MiB", "N/A");
  EXPECT_EQ(memory_na.FBMemoryTotal, std::nullopt);
  EXPECT_EQ(memory_na.UUID, "GPU-2");
  EXPECT_EQ(memory_na.GPUTemperature, 50);

  // The fan speed has a percent sign in place of a unit name, and its N/A is absent too, not a fan
  // standing still at 0.
  NvidiaSMIDevice fan_na = without("30 %", "N/A");
  EXPECT_EQ(fan_na.FanSpeed, std::nullopt);
  EXPECT_EQ(fan_na.MemoryClock, 6000);

  // An empty element counts as absent. An empty UUID taken as a value would make cards without one
  // look alike.
  NvidiaSMIDevice empty_uuid = without("<uuid>GPU-2</uuid>", "<uuid></uuid>");
  EXPECT_EQ(empty_uuid.UUID, std::nullopt);
  EXPECT_EQ(empty_uuid.SMClock, 1500);
}

TEST(NvidiaSmiReportTest, GpusComeInReportOrder) {
  // The timestamp between the two gpu elements must be passed over without ending the list or
  // adding a card to it.
  auto devices = ParseNvidiaSMIXML(
      "<nvidia_smi_log><gpu><uuid>GPU-a</uuid></gpu><timestamp>t</timestamp>"
      "<gpu><uuid>GPU-b</uuid></gpu></nvidia_smi_log>");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].UUID, "GPU-a");
  EXPECT_EQ((*devices)[1].UUID, "GPU-b");
  // A well-formed report without a gpu is a success with an empty list, unlike the texts refused
  // in the next test.
  auto none = ParseNvidiaSMIXML("<nvidia_smi_log></nvidia_smi_log>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(NvidiaSmiReportTest, OnlyAReportDocumentIsRead) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The first three texts are not well-formed XML: a plain message, nothing at all, and a report
  // cut off before its closing tags. The last is well-formed, but its root element has the wrong
  // name, so it fails with an error of its own.
  for (const Case& c : std::vector<Case>{
           {"No devices were found\n", "XML syntax error"},
           {"", "XML syntax error"},
           {"<nvidia_smi_log><gpu>", "XML syntax error"},
           {"<other><gpu/></other>", "expected element type <nvidia_smi_log> but have <other>"},
       }) {
    SCOPED_TRACE(c.text);
    auto devices = ParseNvidiaSMIXML(c.text);
    ASSERT_FALSE(devices);
    // Only the start is compared, so details the parser adds after it do not matter.
    EXPECT_THAT(devices.error().Message(), StartsWith(c.error_start));
  }
}

// A report cannot make the daemon read a file or fetch anything through a
// document type definition.
TEST(NvidiaSmiReportTest, ExternalEntitiesAreNeverResolved) {
  testing_support::TempDir dir;
  // The file really exists and is closed at the end of this statement, so a parser that followed
  // the entity would find the text.
  std::ofstream(dir.File("secret.txt")) << "SECRET";
  // The entity is declared inside the document itself and used in two elements, so both the
  // product name and the UUID could carry the file's text.
  auto devices = ParseNvidiaSMIXML(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE nvidia_smi_log [<!ENTITY leak SYSTEM \"file://" +
      dir.File("secret.txt") +
      "\">]>\n<nvidia_smi_log><gpu><uuid>&leak;</uuid><product_name>&leak;</product_name></gpu>"
      "</nvidia_smi_log>");
  // The report has to be accepted: a parser that refused it would show nothing about how the
  // entity is treated.
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_THAT((*devices)[0].ProductName, Not(HasSubstr("SECRET")));
  // The UUID may be absent, and the empty text put in its place cannot contain the word, so an
  // absent value passes as well.
  EXPECT_THAT((*devices)[0].UUID.value_or(""), Not(HasSubstr("SECRET")));
}

// Puts one NVIDIA card in the tree, so that reading the cards has a reason to start the tool.
// Without such a card the tool is not run at all.
class NvidiaSmiProgramTest : public hardware_test::DetectionTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the seeding has to be called by hand; without
    // the vendor and bus rows the cards could not be read.
    DetectionTest::SetUp();
    tree_.Add(NvidiaRtx3060("0000:0a:00.0"));
  }
};

TEST_F(NvidiaSmiProgramTest, FakeOnThePathIsAskedForItsReportAndMerged) {
  fakes::FakeNvidiaSmi smi("current-driver");
  hardware::DeviceReadings cards = Cards();
  // Exactly one run with exactly these arguments, which ask for the full query as XML.
  EXPECT_THAT(smi.Runs(), ElementsAre("-q -x"));
  ASSERT_EQ(cards.size(), 1u);
  const store::DeviceReading& reading = *cards[0];
  const store::Device& device = *reading.Edges.Device;
  // The tree has the card at 0000:0a:00.0 and the report at 00000000:0A:00.0; the merge has to see
  // both as the same place, 0x0a00 or 2560.
  EXPECT_EQ(reading.Address, 0x0a00);
  // The name is the one the card also has when the tool fails, so the product name of the report
  // does not replace it.
  EXPECT_EQ(device.Name, fakes::FakePciTree::kNvidiaRtx3060);
  EXPECT_EQ(device.UUID, "GPU-5b1d3c6e-8f0a-4e2b-9c7d-1a2b3c4d5e6f");
  EXPECT_EQ(device.Architecture, "Ampere");
  EXPECT_EQ(device.MemorySize, 12288);
  EXPECT_EQ(reading.CoreTemperature, 61);
  EXPECT_EQ(reading.PowerUsage, 116);
  EXPECT_EQ(reading.FanSpeed, 45);
  EXPECT_EQ(reading.CoreClock, 1777);
  EXPECT_EQ(reading.MemoryClock, 7300);
  // N/A in the report leaves the reading without a value here too.
  EXPECT_EQ(reading.MemoryTemperature, std::nullopt);

  // The second fake takes over while the first is still alive. Cards builds new readings on each
  // call, so the Ampere of the first report must not show up again when this report gives no
  // architecture.
  fakes::FakeNvidiaSmi old("old-driver");
  cards = Cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]->Edges.Device->Architecture, std::nullopt);
  EXPECT_EQ(cards[0]->Edges.Device->MemorySize, 8192);
  // This report's power stands at 115 and its memory at 8192, both different from the first
  // report, so the values cannot be left over from it.
  EXPECT_EQ(cards[0]->PowerUsage, 115);
  EXPECT_EQ(cards[0]->FanSpeed, std::nullopt);
  EXPECT_EQ(cards[0]->CoreTemperature, 55);
}

// A tool that fails in any way costs its values only: the card keeps what
// the OS gave, and one line is logged.
TEST_F(NvidiaSmiProgramTest, FailingToolLeavesTheOsValues) {
  // Serves as the whole search path in the missing case: a folder that exists but holds no
  // program.
  testing_support::TempDir empty;
  struct Case {
    std::string scenario;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {"fail", "exit status 9"},
           {"not-xml", "XML syntax error"},
           {"hang", "no end after 300ms, killed"},
           {"missing", "exec: \"nvidia-smi\": executable file not found in $PATH"},
       }) {
    SCOPED_TRACE(c.scenario);
    fakes::FakeNvidiaSmi smi(c.scenario);
    // Set after the fake is made, so that it replaces whatever search path the fake has put in
    // place.
    if (c.scenario == "missing") testing_support::SetEnv("PATH", empty.Path().string());
    // Only the hung tool waits for the limit; the others get room to start
    // on a loaded machine.
    detection_.tool_timeout =
        c.scenario == "hang" ? std::chrono::milliseconds(300) : std::chrono::seconds(10);
    // The lines of earlier cases stay in the list, so the count is taken anew for each case; the
    // check below then asks for exactly one more line.
    size_t before = Lines().size();

    hardware::DeviceReadings cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    const store::Device& device = *cards[0]->Edges.Device;
    EXPECT_EQ(device.Name, fakes::FakePciTree::kNvidiaRtx3060);
    // The device id comes from the enumeration and remains, while the values only the tool can
    // give are absent instead of 0.
    EXPECT_EQ(device.PciDeviceID, 0x2503);
    EXPECT_EQ(device.UUID, std::nullopt);
    EXPECT_EQ(device.MemorySize, std::nullopt);
    EXPECT_EQ(cards[0]->CoreTemperature, std::nullopt);

    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), StartsWith("failed to get NVIDIA SMI devices: "));
    // Each way of failing has its own text behind the common start: the exit status, the parse
    // error, the limit that ran out, or the failed search.
    EXPECT_THAT(lines.back(), HasSubstr(c.error_part));
  }
#ifndef _WIN32
  // The hung tool was killed and reaped, not left behind.
  errno = 0;
  // waitpid answers -1 with ECHILD only when the process has no child at all. A tool still running
  // would give 0, and one that ended without being waited for would give its process id. errno is
  // cleared first so that an older value cannot pass for this one.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

#ifdef _WIN32
// Drivers before the DCH kind install the tool off the search path, in
// "<ProgramFiles>\NVIDIA Corporation\NVSMI"; the search path still comes
// first.
TEST_F(NvidiaSmiProgramTest, ToolOffThePathIsFoundInTheDriversProgramFolder) {
  testing_support::TempDir programs;
  // Has the folder layout of the driver below a temporary program folder, so the lookup needs no
  // installed driver.
  const std::filesystem::path folder = programs.Path() / "NVIDIA Corporation" / "NVSMI";
  std::filesystem::create_directories(folder);
  std::filesystem::copy(fakes::FakeNvidiaSmi::BinDir() + "/nvidia-smi.exe",
                        folder / "nvidia-smi.exe");
  // By its path: the copy has no scenarios folder beside it.
  fakes::FakeNvidiaSmi smi(fakes::FakeNvidiaSmi::Scenario("current-driver"));
  testing_support::TempDir empty;
  // With nothing on the search path, the copy in the driver's folder is the one left to find.
  testing_support::SetEnv("PATH", empty.Path().string());
  auto saved = platform::Getenv("ProgramFiles");
  testing_support::SetEnv("ProgramFiles", programs.Path().string());
  hardware::DeviceReadings cards = Cards();
  // Put back before the assertions, because a failed ASSERT leaves the test at once and would
  // leave the variable pointing at the temporary folder.
  testing_support::SetEnv("ProgramFiles", saved.value_or(""));

  // A recorded run shows that the values below come from the copied program.
  EXPECT_THAT(smi.Runs(), ElementsAre("-q -x"));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]->Edges.Device->UUID, "GPU-5b1d3c6e-8f0a-4e2b-9c7d-1a2b3c4d5e6f");
  EXPECT_EQ(cards[0]->CoreTemperature, 61);
}
#endif

// A program of that name in the working folder is never run, even with
// the working folder on the search path.
TEST_F(NvidiaSmiProgramTest, ProgramInTheWorkingFolderIsNotRun) {
  testing_support::TempDir here;
  // The copy is a working program, so the lookup would have something to start if it accepted the
  // working folder.
  std::filesystem::copy(fakes::FakeNvidiaSmi::BinDir() + "/nvidia-smi", here.File("nvidia-smi"));
  // Given by its path, the scenario does not depend on where the program lies, so a wrongly
  // started copy would succeed and show up in the runs.
  fakes::FakeNvidiaSmi smi(fakes::FakeNvidiaSmi::Scenario("current-driver"));
  // Only the working-folder entries of the path ("." and the empty one)
  // hold the program.
  testing_support::SetEnv("PATH", ".::/usr/bin:/bin");
  // The working folder belongs to the whole process. It is put back right after the call, before
  // an assertion can end the test and before the temporary folder is removed.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(here.Path());
  hardware::DeviceReadings cards = Cards();
  std::filesystem::current_path(previous);

  EXPECT_TRUE(smi.Runs().empty());
  ASSERT_EQ(cards.size(), 1u);
  // The card is still listed, without a UUID, since nothing was merged into it.
  EXPECT_EQ(cards[0]->Edges.Device->UUID, std::nullopt);
  // The "exec: " after the common start shows that the search for the program failed, not a
  // program that had been started.
  EXPECT_THAT(Lines(), Contains(StartsWith("failed to get NVIDIA SMI devices: exec: ")));
}

}  // namespace
}  // namespace hardware
