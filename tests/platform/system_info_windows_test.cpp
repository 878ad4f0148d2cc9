// The machine's identity on Windows: the shell found on the search path
// (the fake PowerShell put first on it), and the system's host name.
#include <winsock2.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system_info.h"
#include "tests/fakes/powershell/fake_powershell.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FieldsAre;

// The fake shell first on the search path, answering from `answers`.
class WindowsSystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    testing_support::SetEnv("PATH", fakes::FakePowerShell::BinDir() + ";" + saved_path_);
    fs::copy(fakes::FakePowerShell::AnswersDir(), answers_.Path(),
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    testing_support::SetEnv("FAKE_POWERSHELL_ANSWERS", answers_.Path().string());
  }
  void TearDown() override {
    testing_support::SetEnv("PATH", saved_path_);
    testing_support::SetEnv("FAKE_POWERSHELL_ANSWERS", "");
  }

  testing_support::TempDir answers_;
  std::string saved_path_;
};

TEST_F(WindowsSystemInfoTest, AsksThePowerShellOnTheSearchPath) {
  auto system = NewSystemInfo();
  auto texts = system->Texts();
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(texts->model, "MS-7D75");
  EXPECT_EQ(texts->board_product, "PRO Z690-A DDR4(MS-7D25)");
  auto adapters = system->PhysicalNetworkAdapters();
  ASSERT_TRUE(adapters) << adapters.error().Message();
  EXPECT_THAT(*adapters,
              ElementsAre(FieldsAre("Ethernet", "D8BBC1123456"), FieldsAre("Wi-Fi", "a4c3f0aabbcc")));
  EXPECT_EQ(system->Culture(), "en-US");
}

// Every run tells the shell to answer in UTF-8: a name beyond ASCII is
// read as such, whatever the console's code page.
TEST_F(WindowsSystemInfoTest, AnswersAreReadAsUtf8WhateverTheConsolesCodePage) {
  std::ofstream(answers_.Path() / "Win32_BaseBoard.json", std::ios::binary)
      << "{\"Manufacturer\": \"M\xC3\xBCller Boards\", \"Product\": \"B650\"}\r\n";
  auto texts = NewSystemInfo()->Texts();
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(texts->board_manufacturer, "M\xC3\xBCller Boards");
}

TEST(WindowsHostNameTest, IsTheMachinesDnsName) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  WSACleanup();
  EXPECT_EQ(NewSystemInfo()->HostName(), std::string(name));
}

}  // namespace
}  // namespace platform
