// The Linux display enumeration over a device tree in the kernel's layout.
#include "platform/display_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/pci/fake_pci_tree.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(DisplayDevicesTest, ListsDisplayClassDevicesWithWindowsStyleIds) {
  fakes::FakePciTree tree;
  tree.Add({"0000:0a:00.0", 0x030000, 0x10de, 0x2503, 0x1462, 0x397d, 0xa1, std::nullopt});
  tree.Add({"0000:05:00.0", 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xc1, std::nullopt});
  tree.Add({"0000:00:1f.3", 0x040300, 0x8086, 0x7ad0, 0x8086, 0x0001, 0x11, std::nullopt});
  tree.Add({"0000:00:02.1", 0x038000, 0x8086, 0x9999, 0x8086, 0x0001, 0x0c, "Onboard IGD"});
  tree.Add({"0000:0b:00.0", 0x030200, 0x10de, 0x9998, 0x10de, 0x0001, 0x00, std::nullopt});
  std::filesystem::create_directories(tree.Root() + "/not-a-slot");

  auto devices = EnumerateDisplayDevices({tree.Root(), tree.IdsFile()});
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 4u);

  const DisplayDevice& igd = (*devices)[0];
  EXPECT_EQ(igd.bus, 0u);
  EXPECT_EQ(igd.address, 2u << 16 | 1u);
  EXPECT_EQ(igd.name, "Onboard IGD");  // unknown to the database: the slot's label

  const DisplayDevice& amd = (*devices)[1];
  EXPECT_EQ(amd.bus, 5u);
  EXPECT_EQ(amd.address, 0u);
  EXPECT_EQ(amd.name, fakes::FakePciTree::kAmdNavi21);
  EXPECT_THAT(amd.hardware_ids,
              ElementsAre("PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1",
                          "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002",
                          "PCI\\VEN_1002&DEV_73BF&CC_030000", "PCI\\VEN_1002&DEV_73BF&CC_0300"));

  const DisplayDevice& nvidia = (*devices)[2];
  EXPECT_EQ(nvidia.bus, 10u);
  EXPECT_EQ(nvidia.name, fakes::FakePciTree::kNvidiaRtx3060);
  EXPECT_EQ(nvidia.hardware_ids.front(), "PCI\\VEN_10DE&DEV_2503&SUBSYS_397D1462&REV_A1");

  EXPECT_EQ((*devices)[3].name, "PCI device 10de:9998");  // neither known nor labelled
  EXPECT_EQ((*devices)[3].hardware_ids.back(), "PCI\\VEN_10DE&DEV_9998&CC_0302");
}

TEST(DisplayDevicesTest, FailingReadFailsTheWholeList) {
  fakes::FakePciTree tree;
  EXPECT_TRUE(EnumerateDisplayDevices({tree.Root(), tree.IdsFile()})->empty());

  auto missing = EnumerateDisplayDevices({tree.Root() + "/gone", tree.IdsFile()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + tree.Root() + "/gone: No such file or directory");

  tree.Add({"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0, std::nullopt});
  tree.Add({"0000:02:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0, std::nullopt});
  std::filesystem::remove(tree.Root() + "/0000:02:00.0/vendor");
  auto broken = EnumerateDisplayDevices({tree.Root(), tree.IdsFile()});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("open " + tree.Root() + "/0000:02:00.0/vendor"));
}

// A name database that libpci deems broken gives no names, and does not end
// the process.
TEST(DisplayDevicesTest, BrokenNameDatabaseLeavesTheFallbackNames) {
  fakes::FakePciTree tree;
  tree.Add({"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0, std::nullopt});
  std::string broken = tree.Root() + "/../broken.ids";
  {
    std::FILE* f = std::fopen(broken.c_str(), "w");
    std::fputs("10de  NVIDIA Corporation\nthis line is no entry\n", f);
    std::fclose(f);
  }
  auto devices = EnumerateDisplayDevices({tree.Root(), broken});
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "PCI device 10de:2503");
}

}  // namespace
}  // namespace platform
