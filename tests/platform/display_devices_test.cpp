// The Linux display enumeration over a device tree in the kernel's layout.
#include "platform/display_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/pci/fake_pci_tree.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Slots are added out of order and expected back in slot order: 00:02.1, 05:00.0, 0a:00.0,
// 0b:00.0. The leading byte of the class code decides what is listed: 0x030000, 0x038000 and
// 0x030200 all begin with 03 and stay, while 0x040300 is dropped, which leaves four of the five.
TEST(DisplayDevicesTest, ListsDisplayClassDevicesWithWindowsStyleIds) {
  fakes::FakePciTree tree;
  tree.Add({"0000:0a:00.0", 0x030000, 0x10de, 0x2503, 0x1462, 0x397d, 0xa1, std::nullopt});
  tree.Add({"0000:05:00.0", 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xc1, std::nullopt});
  tree.Add({"0000:00:1f.3", 0x040300, 0x8086, 0x7ad0, 0x8086, 0x0001, 0x11, std::nullopt});
  tree.Add({"0000:00:02.1", 0x038000, 0x8086, 0x9999, 0x8086, 0x0001, 0x0c, "Onboard IGD"});
  tree.Add({"0000:0b:00.0", 0x030200, 0x10de, 0x9998, 0x10de, 0x0001, 0x00, std::nullopt});
  // An entry whose name is no slot address has to be passed over; it may neither fail the list nor
  // add a fifth device.
  std::filesystem::create_directories(tree.Root() + "/not-a-slot");

  auto devices = EnumerateDisplayDevices(tree.Enumeration());
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 4u);

  const DisplayDevice& igd = (*devices)[0];
  EXPECT_EQ(igd.bus, 0u);
  // The device number sits in the high 16 bits and the function in the low ones, so slot 02.1
  // becomes 0x20001.
  EXPECT_EQ(igd.address, 2u << 16 | 1u);
  EXPECT_EQ(igd.name, "Onboard IGD");  // unknown to the database: the slot's label

  const DisplayDevice& amd = (*devices)[1];
  EXPECT_EQ(amd.bus, 5u);
  EXPECT_EQ(amd.address, 0u);
  EXPECT_EQ(amd.name, fakes::FakePciTree::kAmdNavi21);
  // The ids run from the most specific to the least, in upper-case hex. SUBSYS puts the
  // subsystem's device before its vendor, so 0x1002 and 0x0e3a become 0E3A1002. The class appears
  // first with all six digits, then with its first four.
  EXPECT_THAT(amd.hardware_ids,
              ElementsAre("PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1",
                          "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002",
                          "PCI\\VEN_1002&DEV_73BF&CC_030000", "PCI\\VEN_1002&DEV_73BF&CC_0300"));

  const DisplayDevice& nvidia = (*devices)[2];
  // The bus in a slot's name is hexadecimal: 0a is bus 10.
  EXPECT_EQ(nvidia.bus, 10u);
  EXPECT_EQ(nvidia.name, fakes::FakePciTree::kNvidiaRtx3060);
  EXPECT_EQ(nvidia.hardware_ids.front(), "PCI\\VEN_10DE&DEV_2503&SUBSYS_397D1462&REV_A1");

  // The last fallback is built from the numeric ids in lower-case hex, unlike the upper case of
  // the hardware ids.
  EXPECT_EQ((*devices)[3].name, "PCI device 10de:9998");  // neither known nor labelled
  EXPECT_EQ((*devices)[3].hardware_ids.back(), "PCI\\VEN_10DE&DEV_9998&CC_0302");
}

// A card's name is its driver's where the driver gives one, so that an
// update of the PCI name database does not rename it; the database names
// only the cards no driver knows.
TEST(DisplayDevicesTest, DriversNameTheirCardsBeforeThePciNameDatabase) {
  fakes::FakePciTree tree;
  struct Card {
    fakes::FakePciDevice device;
    // Passed to the tree along with the device; nullopt stands for a card that no driver names.
    std::optional<std::string> driver_name;
    std::string name;
  };
  // The slots ascend through the table because the results are compared by index. A card added out
  // of slot order would be checked against another card's name.
  const std::vector<Card> cards = {
      {{"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0x1462, 0x397d, 0xa1, std::nullopt},
       "NVIDIA GeForce RTX 3060",
       "NVIDIA GeForce RTX 3060"},
      // Too new for the database.
      {{"0000:02:00.0", 0x030000, 0x10de, 0x2bb4, 0x10de, 0x204b, 0xa1, std::nullopt},
       "NVIDIA RTX PRO 6000 Blackwell Workstation Edition",
       "NVIDIA RTX PRO 6000 Blackwell Workstation Edition"},
      // No NVIDIA driver loaded for it.
      {{"0000:03:00.0", 0x030000, 0x10de, 0x1b80, 0x10de, 0x119e, 0xa1, std::nullopt},
       std::nullopt,
       "NVIDIA Corporation GP104 [GeForce GTX 1080]"},
      {{"0000:05:00.0", 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xc1, std::nullopt},
       "AMD Radeon RX 6800 XT",
       "AMD Radeon RX 6800 XT"},
      // The same chip in another revision is another product.
      {{"0000:06:00.0", 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xc3, std::nullopt},
       "AMD Radeon RX 6800",
       "AMD Radeon RX 6800"},
      // A revision the table does not list.
      {{"0000:07:00.0", 0x030000, 0x1002, 0x73bf, 0x1002, 0x0e3a, 0xcf, std::nullopt},
       std::nullopt,
       fakes::FakePciTree::kAmdNavi21},
      {{"0000:08:00.0", 0x030000, 0x1002, 0x744c, 0x1002, 0x0e3b, 0xc8, std::nullopt},
       "AMD Radeon RX 7900 XTX",
       "AMD Radeon RX 7900 XTX"},
      // Known to nobody.
      {{"0000:09:00.0", 0x030000, 0x1002, 0x7480, 0x1002, 0x0e3c, 0xc0, std::nullopt},
       std::nullopt,
       "PCI device 1002:7480"},
      // No driver source for other vendors: the database.
      {{"0000:0a:00.0", 0x030000, 0x8086, 0x4680, 0x8086, 0x0001, 0x0c, std::nullopt},
       std::nullopt,
       "Intel Corporation AlderLake-S GT1"},
  };
  // All cards share one tree and one enumeration, so revisions c1, c3 and cf of the chip 1002:73bf
  // must be told apart within a single list.
  for (const Card& card : cards) tree.Add(card.device, card.driver_name);

  auto devices = EnumerateDisplayDevices(tree.Enumeration());
  ASSERT_TRUE(devices) << devices.error().Message();
  // The loop below indexes the devices by the number of cards, so a differing size has to end the
  // test here.
  ASSERT_EQ(devices->size(), cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(cards[i].device.slot);
    EXPECT_EQ((*devices)[i].name, cards[i].name);
  }
}

// The drivers' files as they are written, and what of them is taken.
TEST(DisplayDevicesTest, DriverFilesAreReadAsTheDriversWriteThem) {
  struct Case {
    std::string what;
    unsigned vendor;
    unsigned revision;
    // The NVIDIA card's information file, or the AMD table; empty: none.
    std::string file;
    // The expected name. Where the file yields nothing usable, it is the name database's entry for
    // the card.
    std::string name;
  };
  // Each AMD table below begins with these comments, a blank line and a version line, so none of
  // them may be mistaken for an entry or stop the reading.
  const std::string head = "# List of AMDGPU IDs\n#\n\n1.0.0\n";
  // In an AMD line only the first two commas separate fields; later ones belong to the name. The
  // first usable line wins: in the case ending in "Good", a line without fields, one with a
  // non-hex id and one with an empty name are skipped before the fourth matches.
  for (const Case& c : std::vector<Case>{
           {"NVIDIA, blanks and tabs around the model", 0x10de, 0xa1,
            "Model: \t\t NVIDIA GeForce RTX 3060  \r\nIRQ:   \t\t 155\n",
            "NVIDIA GeForce RTX 3060"},
           {"NVIDIA, no model line", 0x10de, 0xa1, "IRQ:   \t\t 155\nBus Type: \t PCIe\n",
            fakes::FakePciTree::kNvidiaRtx3060},
           {"NVIDIA, an empty model", 0x10de, 0xa1, "Model: \t\t \nIRQ: 1\n",
            fakes::FakePciTree::kNvidiaRtx3060},
           {"NVIDIA, no information file", 0x10de, 0xa1, "", fakes::FakePciTree::kNvidiaRtx3060},
           {"AMD, by device and revision", 0x1002, 0xc1,
            head + "73BF,\tC0,\tAMD Radeon RX 6900 XT\n73BF,\tC1,\tAMD Radeon RX 6800 XT\n",
            "AMD Radeon RX 6800 XT"},
           {"AMD, lower-case ids and line ends of another system", 0x1002, 0xc1,
            head + "73bf,\tc1,\tAMD Radeon RX 6800 XT\r\n", "AMD Radeon RX 6800 XT"},
           {"AMD, a comment after the name", 0x1002, 0xc1,
            head + "73BF,\tC1,\tAMD Radeon RX 6800 XT\t# reference board\n",
            "AMD Radeon RX 6800 XT"},
           {"AMD, a comma inside the name", 0x1002, 0xc1,
            head + "73BF,\tC1,\tAMD Radeon Pro W6800, 32GB\n", "AMD Radeon Pro W6800, 32GB"},
           {"AMD, the first of two lines stands", 0x1002, 0xc1,
            head + "73BF,\tC1,\tFirst\n73BF,\tC1,\tSecond\n", "First"},
           {"AMD, lines that are no entry are passed over", 0x1002, 0xc1,
            head + "73BF\nzz,\tC1,\tBad\n73BF,\tC1,\t\n73BF,\tC1,\tGood\n", "Good"},
           {"AMD, another revision only", 0x1002, 0xc1,
            head + "73BF,\tC0,\tAMD Radeon RX 6900 XT\n", fakes::FakePciTree::kAmdNavi21},
           {"AMD, no table", 0x1002, 0xc1, "", fakes::FakePciTree::kAmdNavi21},
       }) {
    SCOPED_TRACE(c.what);
    fakes::FakePciTree tree;
    // The device and the NVIDIA file's path use the same slot; if they differed, the file would
    // not belong to the card.
    const std::string slot = "0000:05:00.0";
    // Both chips are in the name database, so a file that gives no name shows up as the database's
    // name and not as the numeric fallback.
    tree.Add({slot, 0x030000, c.vendor, c.vendor == 0x10de ? 0x2503u : 0x73bfu, 0, 0, c.revision,
              std::nullopt});
    // An empty text writes no file at all, so those cases cover an absent file and not an empty
    // one.
    if (!c.file.empty()) {
      // NVIDIA has one file per card, found by slot, while AMD has one table for all cards,
      // searched by device and revision.
      std::filesystem::path file = c.vendor == 0x10de
                                       ? std::filesystem::path(tree.SystemRoot()) /
                                             "proc/driver/nvidia/gpus" / slot / "information"
                                       : std::filesystem::path(tree.AmdgpuIdsFile());
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // the enumeration reads it.
      std::ofstream(file) << c.file;
    }
    auto devices = EnumerateDisplayDevices(tree.Enumeration());
    ASSERT_TRUE(devices) << devices.error().Message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].name, c.name);
  }
}

TEST(DisplayDevicesTest, FailingReadFailsTheWholeList) {
  fakes::FakePciTree tree;
  // A root without devices is a success with an empty list, unlike the missing root below.
  EXPECT_TRUE(EnumerateDisplayDevices(tree.Enumeration())->empty());

  DisplayEnumeration gone = tree.Enumeration();
  // Only this copy points to the missing folder; the later call takes a fresh enumeration with the
  // real root.
  gone.pci_devices_root = tree.Root() + "/gone";
  auto missing = EnumerateDisplayDevices(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + tree.Root() + "/gone: No such file or directory");

  tree.Add({"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0, std::nullopt});
  tree.Add({"0000:02:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0, std::nullopt});
  // The first card is still complete, yet the result is an error and not a list of one: no partial
  // list is returned.
  std::filesystem::remove(tree.Root() + "/0000:02:00.0/vendor");
  auto broken = EnumerateDisplayDevices(tree.Enumeration());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("open " + tree.Root() + "/0000:02:00.0/vendor"));
}

// A name database that libpci deems broken gives no names, and does not end
// the process.
TEST(DisplayDevicesTest, BrokenNameDatabaseLeavesTheFallbackNames) {
  fakes::FakePciTree tree;
  tree.Add({"0000:01:00.0", 0x030000, 0x10de, 0x2503, 0, 0, 0, std::nullopt});
  // The file lies beside the device folder, not in it, so it is not one of the entries being
  // enumerated.
  std::string broken = tree.Root() + "/../broken.ids";
  {
    std::FILE* f = std::fopen(broken.c_str(), "w");
    // The first line is a valid vendor entry and only the second is malformed. The vendor's name
    // is not used either: the expected name is purely numeric.
    std::fputs("10de  NVIDIA Corporation\nthis line is no entry\n", f);
    std::fclose(f);
  }
  DisplayEnumeration enumeration = tree.Enumeration();
  enumeration.pci_ids_file = broken;
  auto devices = EnumerateDisplayDevices(enumeration);
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "PCI device 10de:2503");
}

}  // namespace
}  // namespace platform
