// The Windows display enumeration through the system's device installation
// functions, over devices planted in the registry (under Wine: the test
// prefix's), the same cards the Linux cases read from a sysfs tree.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/display_devices.h"
#include "tests/support/log_capture.h"
#include "tests/fakes/pci/fake_pci_tree.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr wchar_t kDeviceProperties[] = L"{A45C254E-DF1C-4EFD-8020-67D146A850E0}";

// The planted devices of a list, without the display adapters the system
// (Wine) lists of its own, whose vendor is none of the planted ones.
std::vector<DisplayDevice> Planted(const std::vector<DisplayDevice>& all) {
  std::vector<DisplayDevice> planted;
  std::copy_if(all.begin(), all.end(), std::back_inserter(planted),
               [](const DisplayDevice& d) { return !d.hardware_ids.empty() &&
                                                   !d.hardware_ids[0].starts_with("PCI\\VEN_0000"); });
  return planted;
}

// Replaces one stored property of a planted device by a value of the given
// registry type, or removes it when `data` is empty.
void SetStoredProperty(const fakes::FakePciDevice& device, DWORD id, DWORD type,
                       const std::wstring& data) {
  std::wstring key = fakes::FakePciTree::InstanceKey(device) + L"\\Properties\\" +
                     kDeviceProperties + L"\\" + (id == 23 ? L"0017" : L"001E");
  if (data.empty()) {
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
    return;
  }
  HKEY handle = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &handle),
            ERROR_SUCCESS);
  RegSetValueExW(handle, nullptr, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

TEST(DisplayDevicesWindowsTest, ListsThePresentDisplayDevicesWithTheirProperties) {
  fakes::FakePciTree tree;
  tree.Add({"0000:0a:00.0", 0x030000, 0x10de, 0x2503, 0x1462, 0x397d, 0xa1, std::nullopt});
  tree.Add({"0000:05:00.0", 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xc1, std::nullopt},
           "AMD Radeon RX 6800 XT");
  // An audio function: not of the display class.
  tree.Add({"0000:00:1f.3", 0x040300, 0x8086, 0x7ad0, 0x8086, 0x0001, 0x11, std::nullopt});
  tree.Add({"0000:00:02.1", 0x038000, 0x8086, 0x9999, 0x8086, 0x0001, 0x0c, "Onboard IGD"});

  auto all = EnumerateDisplayDevices();
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<DisplayDevice> devices = Planted(*all);
  ASSERT_EQ(devices.size(), 3u);

  auto find = [&](const std::string& vendor) {
    return std::find_if(devices.begin(), devices.end(), [&](const DisplayDevice& d) {
      return d.hardware_ids[0].starts_with("PCI\\VEN_" + vendor);
    });
  };
  auto amd = find("1002");
  ASSERT_NE(amd, devices.end());
  EXPECT_EQ(amd->bus, 5u);
  EXPECT_EQ(amd->address, 0u);
  EXPECT_EQ(amd->name, "AMD Radeon RX 6800 XT");
  EXPECT_THAT(amd->hardware_ids,
              ElementsAre("PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1",
                          "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002",
                          "PCI\\VEN_1002&DEV_73BF&CC_030000", "PCI\\VEN_1002&DEV_73BF&CC_0300"));

  auto nvidia = find("10DE");
  ASSERT_NE(nvidia, devices.end());
  EXPECT_EQ(nvidia->bus, 10u);
  EXPECT_EQ(nvidia->name, fakes::FakePciTree::kNvidiaRtx3060);

  auto igd = find("8086");
  ASSERT_NE(igd, devices.end());
  EXPECT_EQ(igd->bus, 0u);
  EXPECT_EQ(igd->address, 2u << 16 | 1u);  // device 2 in the high half, function 1 in the low
  EXPECT_EQ(igd->name, "Onboard IGD");
}

// Values longer than the first 256-byte buffer are read whole: the system
// names the size it needs and is asked again.
TEST(DisplayDevicesWindowsTest, LongPropertiesAreReadWhole) {
  fakes::FakePciTree tree;
  const std::string name = "NVIDIA GeForce RTX 3060 " + std::string(300, 'x') + " \xC3\xA9";
  tree.Add({"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0x1462, 0x397d, 0xa1, std::nullopt}, name);
  auto all = EnumerateDisplayDevices();
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<DisplayDevice> devices = Planted(*all);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, name);
  EXPECT_EQ(devices[0].hardware_ids.size(), 4u);
}

// A device the system cannot describe (a property it does not have, or one
// of another kind) is left out with one log line naming why; the devices
// listed before and after it are read all the same.
TEST(DisplayDevicesWindowsTest, ADeviceWithAnUnreadablePropertyIsLeftOutAndTheOthersListed) {
  const fakes::FakePciDevice first{"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0xa1,
                                    std::nullopt};
  const fakes::FakePciDevice bad{"0000:02:00.0", 0x030000, 0x10de, 0x2504, 0, 0, 0xa1,
                                 std::nullopt};
  const fakes::FakePciDevice last{"0000:03:00.0", 0x030000, 0x1002, 0x73bf, 0, 0, 0xc1,
                                   std::nullopt};
  struct Case {
    const char* what;
    DWORD id;
    DWORD type;
    std::wstring data;
    const char* logged;
  };
  const Case cases[] = {
      {"a missing bus number", 23, 0, L"", "SetupDiGetDevicePropertyW"},
      // The address stored as a text (type 18).
      {"an address of another kind", 30, 0xFFFF0000 | 18, L"0",
       "unexpected value type, expected uint32 but got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakePciTree tree;
    tree.Add(first);
    tree.Add(bad);
    tree.Add(last);
    SetStoredProperty(bad, c.id, c.type, c.data);
    testing_support::LogCapture log;
    auto all = EnumerateDisplayDevices();
    ASSERT_TRUE(all) << all.error().Message();
    std::vector<DisplayDevice> devices = Planted(*all);
    std::vector<uint32_t> buses;
    for (const DisplayDevice& d : devices) buses.push_back(d.bus);
    std::sort(buses.begin(), buses.end());
    EXPECT_THAT(buses, ElementsAre(1u, 3u));
    std::vector<std::string> left_out;
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("display device ")) left_out.push_back(line);
    }
    ASSERT_EQ(left_out.size(), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_THAT(left_out[0], HasSubstr("left out: "));
    EXPECT_THAT(left_out[0], HasSubstr(c.logged));
  }
  // Removed with its tree: the list reads again.
  auto after = EnumerateDisplayDevices();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(Planted(*after).empty());
}

}  // namespace
}  // namespace platform
