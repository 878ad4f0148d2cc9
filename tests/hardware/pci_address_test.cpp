// PCI address forms and the hardware ids of the OS enumeration.
#include "daemon/hardware/pci_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/hardware/os_devices.h"

namespace hardware {
namespace {

TEST(PciAddressTest, ParsesBusDeviceAndFunction) {
  struct Case {
    std::string text;
    int64_t address;
  };
  // The parts are hexadecimal and are packed as bus * 256 + device * 8 + function: 0a:1f.7 is 10 *
  // 256 + 31 * 8 + 7 = 2815. Capital digits and missing leading zeros make no difference, and a
  // missing function counts as 0. The largest address, ff:1f.7, fills 16 bits with 65535.
  for (const Case& c : std::vector<Case>{
           {"01:00.0", 256},
           {"1:0", 256},
           {"0a:1f.7", 2815},
           {"0A:1F.7", 2815},
           {"0a:00", 2560},
           {"ff:1f.7", 65535},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = ParsePCIAddress(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed, c.address);
  }
}

TEST(PciAddressTest, RefusesOtherShapesAndDigits) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A wrong shape is reported with the whole text, a bad number only with the part that failed. An
  // address with a domain counts as a wrong shape, so callers have to take the domain off first.
  // The last case has 17 hexadecimal digits, one more than 64 bits can hold.
  for (const Case& c : std::vector<Case>{
           {"0000:01:00.0", "invalid PCI address: 0000:01:00.0"},
           {"01:00.0.1", "invalid PCI address: 01:00.0.1"},
           {"0100", "invalid PCI address: 0100"},
           {"0g:00.0", "strconv.ParseInt: parsing \"0g\": invalid syntax"},
           {"01:00.x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
           {":00.0", "strconv.ParseInt: parsing \"\": invalid syntax"},
           {"10000000000000000:0",
            "strconv.ParseInt: parsing \"10000000000000000\": value out of range"},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = ParsePCIAddress(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

// lolMiner writes the bus in decimal and no function: "19:0" is the card at
// 13:00.0. The form with a function stays hexadecimal.
TEST(PciAddressTest, AMinersBusAndDeviceWithoutFunctionAreDecimal) {
  struct Case {
    std::string text;
    // The address's text form, or the error.
    std::string expected;
  };
  // The function decides the base: "13:00.0" is read as hexadecimal and stays as it is, while
  // "19:0" is decimal and 19 is 0x13. In the decimal form the bus ends at 255 and the device at
  // 31, and hexadecimal letters are refused.
  for (const Case& c : std::vector<Case>{
           {"19:0", "13:00.0"},
           {"10:0", "0a:00.0"},
           {"129:0", "81:00.0"},
           {"255:31", "ff:1f.0"},
           {"1:0", "01:00.0"},
           {"0:2", "00:02.0"},
           {"13:00.0", "13:00.0"},
           {"0a:1f.7", "0a:1f.7"},
           {"256:0", "invalid PCI address: 256:0"},
           {"1:32", "invalid PCI address: 1:32"},
           {"0a:0", "invalid PCI address: 0a:0"},
           {"-1:0", "invalid PCI address: -1:0"},
           {"19", "invalid PCI address: 19"},
           {"0000:19:0", "invalid PCI address: 0000:19:0"},
           {"", "invalid PCI address: "},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseMinerPCIAddress(c.text);
    // One column serves both outcomes: a parsed address is turned back into text, a refusal gives
    // its message.
    EXPECT_EQ(parsed ? FormatPCIAddress(*parsed) : parsed.error().Message(), c.expected);
  }
}

TEST(PciAddressTest, FormatsAndRoundTrips) {
  EXPECT_EQ(FormatPCIAddress(2815), "0a:1f.7");
  EXPECT_EQ(FormatPCIAddress(256), "01:00.0");
  // 17 is 2 * 8 + 1, so device 2 and function 1 on bus 0.
  EXPECT_EQ(FormatPCIAddress(17), "00:02.1");
  EXPECT_EQ(FormatPCIAddressBDF(0x2a, 0, 0), "2a:00.0");
  // Unmasked: a bus beyond one byte keeps every digit.
  EXPECT_EQ(FormatPCIAddressBDF(0x12a, 3, 9), "12a:03.9");
  // The values sit around the borders of the fields: 7 bits of device and function end before 8
  // starts a new device, and 255 is 00:1f.7 while 256 begins bus 1.
  for (int64_t address : {0, 1, 8, 255, 256, 2815, 40000, 65535}) {
    auto back = ParsePCIAddress(FormatPCIAddress(address));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, address);
  }
}

TEST(HardwareIdTest, ReadsKeysAsHexadecimal) {
  // The subsystem stays one number here; it is split only when a device is made from the ids.
  auto values = ParsePCIHardwareID("PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1");
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(*values, (std::map<std::string, int64_t, std::less<>>{
                         {"VEN", 0x10DE}, {"DEV", 0x2484}, {"SUBSYS", 0x146B10DE}, {"REV", 0xA1}}));
  // A key that occurs twice is no error, and the later value stands.
  auto twice = ParsePCIHardwareID("PCI\\VEN_1&VEN_2");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("VEN"), 2);
}

TEST(HardwareIdTest, RefusesWhatIsNoPciId) {
  struct Case {
    std::string id;
    std::string error;
  };
  // The prefix must be "PCI" with a backslash, and each part one key and one value around a single
  // underscore. Two ampersands in a row make an empty part, which is why that message ends after
  // the colon.
  for (const Case& c : std::vector<Case>{
           {"USB\\VID_046D&PID_C52B", "not a PCI hardware ID: USB\\VID_046D&PID_C52B"},
           {"PCI/VEN_10DE", "not a PCI hardware ID: PCI/VEN_10DE"},
           {"PCI\\VEN_10DE&DEV", "invalid PCI hardware ID part: DEV"},
           {"PCI\\VEN_10DE&DEV_24_84", "invalid PCI hardware ID part: DEV_24_84"},
           {"PCI\\VEN_10DE&&DEV_2484", "invalid PCI hardware ID part: "},
           {"PCI\\VEN_XYZ", "strconv.ParseInt: parsing \"XYZ\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.id);
    auto values = ParsePCIHardwareID(c.id);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().Message(), c.error);
  }
}

TEST(HardwareIdTest, DeviceTakesTheLaterIdsValuesAndPacksItsAddress) {
  platform::DisplayDevice raw;
  raw.bus = 5;
  raw.address = 0;
  raw.name = "card";
  // The ids run from the most exact to the most general, and a key may occur in several of them or
  // in just one.
  raw.hardware_ids = {
      "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1",
      "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002",
      "PCI\\VEN_1002&DEV_73BF&CC_030000",
      "PCI\\VEN_1002&DEV_73BF&CC_0300",
  };
  auto device = FromDisplayDevice(raw);
  ASSERT_TRUE(device) << device.error().Message();
  // Bus 5 with device 0 and function 0 gives 5 * 256 = 1280.
  EXPECT_EQ(device->PCIAddress, 1280);
  EXPECT_EQ(device->Name, "card");
  EXPECT_EQ(device->PciVendorID, 0x1002);
  EXPECT_EQ(device->PciDeviceID, 0x73BF);
  // SUBSYS_0E3A1002 holds two ids: the high half 0E3A is the subsystem, the low half 1002 its
  // vendor.
  EXPECT_EQ(device->PciSubsystemID, 0x0E3A);
  EXPECT_EQ(device->PciSubsystemVendorID, 0x1002);
  // Only the first id has a revision, so a later id that lacks a key does not clear it.
  EXPECT_EQ(device->PciRevisionID, 0xC1);
  // Both CC_030000 and CC_0300 are given; the later one replaces the earlier, which leaves 0x300.
  EXPECT_EQ(device->PciClassCode, 0x300);

  // Device number in the high half of the address property, function in
  // the low half.
  struct Case {
    uint32_t bus;
    uint32_t address;
    int64_t packed;
    std::string text;
  };
  // The second case has device 2 in the high half and function 1 in the low half, so the packed
  // address is 2 * 8 + 1 = 17.
  for (const Case& c :
       std::vector<Case>{{1, 0, 256, "01:00.0"}, {0, 2 * 65536 + 1, 17, "00:02.1"}}) {
    raw.bus = c.bus;
    raw.address = c.address;
    auto placed = FromDisplayDevice(raw);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->PCIAddress, c.packed);
    EXPECT_EQ(FormatPCIAddress(placed->PCIAddress), c.text);
  }

  // Keys no id gives stay 0; one bad id fails the device.
  raw.hardware_ids = {"PCI\\VEN_10DE&DEV_2484"};
  auto bare = FromDisplayDevice(raw);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PciSubsystemID, 0);
  EXPECT_EQ(bare->PciClassCode, 0);
  // The first id is complete and would do for a device, yet the broken second one makes the whole
  // conversion fail.
  raw.hardware_ids = {"PCI\\VEN_10DE&DEV_2484", "PCI\\VEN_10DE&DEV"};
  auto bad = FromDisplayDevice(raw);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid PCI hardware ID part: DEV");
}

}  // namespace
}  // namespace hardware
