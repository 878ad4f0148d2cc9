// The machine's identity read from a fixture tree laid out like the
// system's own files, and from the running system itself.
#include "platform/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::FieldsAre;

void Write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

void Link(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(target, link);
}

class SystemInfoTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.Path(); }
  std::shared_ptr<platform::SystemInfo> System(std::map<std::string, std::string> env = {}) {
    return platform::NewSystemInfo(Root().string(), testing_support::Env(std::move(env)));
  }
  // An interface whose device sits on `bus`.
  void Interface(const std::string& name, const std::string& address, const std::string& bus) {
    const fs::path net = Root() / "sys/class/net" / name;
    Write(net / "address", address + "\n");
    if (bus.empty()) return;
    const fs::path device = Root() / "sys/devices" / ("dev-" + name);
    fs::create_directories(device);
    Link(device / "subsystem", Root() / "sys/bus" / bus);
    Link(net / "device", device);
  }

  testing_support::TempDir dir_;
};

TEST_F(SystemInfoTest, FirmwareTextsAreTrimmedAndMissingOnesAbsent) {
  const fs::path dmi = Root() / "sys/class/dmi/id";
  Write(dmi / "sys_vendor", "Tolvane Labs\n");
  Write(dmi / "product_name", "  Rig 9000 \n");
  Write(dmi / "product_family", "\n");
  Write(dmi / "product_version", "1.0\n");
  Write(dmi / "product_uuid", "4c4c4544-0042-3510-8050-b4c04f4e3732\n");
  Write(dmi / "board_vendor", "Board Co\n");
  Write(dmi / "board_name", "B650\n");
  Write(dmi / "board_version", "Rev 1.xx\n");
  // No product_serial nor board_serial: the system did not let us read them.
  auto texts = System()->Texts();
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(texts->manufacturer, "Tolvane Labs");
  EXPECT_EQ(texts->model, "Rig 9000");
  EXPECT_EQ(texts->family, "");
  EXPECT_EQ(texts->version, "1.0");
  EXPECT_EQ(texts->serial_number, std::nullopt);
  EXPECT_EQ(texts->uuid, "4c4c4544-0042-3510-8050-b4c04f4e3732");
  EXPECT_EQ(texts->board_manufacturer, "Board Co");
  EXPECT_EQ(texts->board_product, "B650");
  EXPECT_EQ(texts->board_version, "Rev 1.xx");
  EXPECT_EQ(texts->board_serial_number, std::nullopt);
}

TEST_F(SystemInfoTest, PhysicalPciAdaptersOnlyWithTheirAddresses) {
  Interface("enp3s0", "00:11:aa:bb:cc:dd", "pci");
  Interface("wlp2s0", "zz:11", "pci");  // handed on as written
  Interface("lo", "00:00:00:00:00:00", "");
  Interface("docker0", "02:42:ac:11:00:02", "");
  Interface("enx00e04c", "00:e0:4c:68:00:01", "usb");
  // A paravirtual adapter whose transport device sits on the PCI bus.
  const fs::path pci_device = Root() / "sys/devices/pci0000:00/0000:00:04.0";
  Link(pci_device / "subsystem", Root() / "sys/bus/pci");
  Link(pci_device / "virtio1" / "subsystem", Root() / "sys/bus/virtio");
  Write(Root() / "sys/class/net/ens4/address", "52:54:00:12:34:56\n");
  Link(Root() / "sys/class/net/ens4/device", pci_device / "virtio1");

  auto adapters = System()->PhysicalNetworkAdapters();
  ASSERT_TRUE(adapters) << adapters.error().Message();
  EXPECT_THAT(*adapters,
              ElementsAre(FieldsAre("enp3s0", "0011AABBCCDD"), FieldsAre("ens4", "525400123456"),
                          FieldsAre("wlp2s0", "ZZ11")));
}

TEST_F(SystemInfoTest, NoNetworkFolderIsNoAdapters) {
  auto adapters = System()->PhysicalNetworkAdapters();
  ASSERT_TRUE(adapters);
  EXPECT_TRUE(adapters->empty());
}

TEST_F(SystemInfoTest, HostNameFromTheKernel) {
  EXPECT_FALSE(System()->HostName()) << "no such file in an empty tree";
  Write(Root() / "proc/sys/kernel/hostname", "rig-01\n");
  EXPECT_EQ(System()->HostName(), "rig-01");
}

TEST_F(SystemInfoTest, CultureFromTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string culture;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "en-US"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "de_DE@euro"}}, "de-DE"},
      {{{"LANG", "pt_BR"}, {"LC_ALL", ""}}, "pt-BR"},
      {{{"LANG", "uk_UA.KOI8-U"}}, "uk-UA"},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "POSIX"}, {"LANG", "fr_FR.UTF-8"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(System(c.env)->Culture(), c.culture) << testing::PrintToString(c.env);
  }
}

TEST(RunningSystemTest, AnswersEveryQuestion) {
  auto system = platform::NewSystemInfo();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(system->HostName(), std::string(host));
  EXPECT_TRUE(system->Texts());
  auto adapters = system->PhysicalNetworkAdapters();
  ASSERT_TRUE(adapters) << adapters.error().Message();
  for (const auto& adapter : *adapters) EXPECT_FALSE(adapter.name.empty());
}

}  // namespace
