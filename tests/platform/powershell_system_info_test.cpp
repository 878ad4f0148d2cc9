// The machine's identity as Windows PowerShell tells it: the decoding of
// the shell's JSON, and the questions asked of the fake shell run as a real
// program (on Linux as on Windows).
#include "platform/powershell_system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/fakes/powershell/fake_powershell.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::HasSubstr;

// Three decoders fill one SystemTexts, each its own fields: "Manufacturer" goes to manufacturer
// from the computer system and to board_manufacturer from the base board, so neither overwrites
// the other.
TEST(PowerShellDecodingTest, ReadsTheClassesKeysAndLeavesNullAbsent) {
  SystemTexts texts;
  // Keys that no field takes are ignored whatever their type, here a list and a number too large
  // for 32 bits.
  ASSERT_TRUE(DecodeComputerSystem(
      R"({"Manufacturer": "Tolvane Labs", "Model": "Rig 9000", "SystemFamily": null,
          "Name": "RIG", "Roles": ["NT"], "TotalPhysicalMemory": 34253643776})",
      texts));
  ASSERT_TRUE(DecodeComputerSystemProduct(
      R"({"Version": "", "IdentifyingNumber": "SN-1", "UUID": "4C4C4544-0042"})", texts));
  // A missing key is as absent as a null one.
  ASSERT_TRUE(DecodeBaseBoard(
      "\xEF\xBB\xBF{\"Manufacturer\": \"Board Co\", \"Product\": \"B650\", \"Version\": "
      "\"Rev 1.xx\"}\r\n",
      texts));
  EXPECT_EQ(texts.manufacturer, "Tolvane Labs");
  EXPECT_EQ(texts.model, "Rig 9000");
  EXPECT_EQ(texts.family, std::nullopt);
  // An empty text is kept as a value and stays distinct from nullopt, which stands for null or a
  // missing key.
  EXPECT_EQ(texts.version, "");
  EXPECT_EQ(texts.serial_number, "SN-1");
  EXPECT_EQ(texts.uuid, "4C4C4544-0042");
  // The base board's answer starts with a UTF-8 byte order mark and ends in CRLF; neither may
  // spoil the decoding.
  EXPECT_EQ(texts.board_manufacturer, "Board Co");
  EXPECT_EQ(texts.board_product, "B650");
  EXPECT_EQ(texts.board_version, "Rev 1.xx");
  EXPECT_EQ(texts.board_serial_number, std::nullopt);
}

TEST(PowerShellDecodingTest, OutputThatIsNotOneObjectFails) {
  struct Case {
    std::string output;
    std::string message;
  };
  // Two objects in a list are valid JSON but still refused, and two in a row are no document at
  // all; in neither case is the first one simply taken. A value of the wrong type is reported with
  // its key and the type found.
  for (const Case& c : std::vector<Case>{
           {"", "failed to decode Win32_BaseBoard: not a JSON document"},
           {"Get-CimInstance : Access denied", "failed to decode Win32_BaseBoard: not a JSON document"},
           {R"([{"Manufacturer": "A"}, {"Manufacturer": "B"}])",
            "failed to decode Win32_BaseBoard: array is not one object"},
           {R"({"Manufacturer": "A"} {"Manufacturer": "B"})",
            "failed to decode Win32_BaseBoard: not a JSON document"},
           {R"({"Manufacturer": 7})",
            "failed to decode Win32_BaseBoard: \"Manufacturer\" is number, not a text"},
       }) {
    SystemTexts texts;
    auto decoded = DecodeBaseBoard(c.output, texts);
    ASSERT_FALSE(decoded) << c.output;
    EXPECT_EQ(decoded.error().Message(), c.message);
  }
}

// Unlike the texts above, an adapter's null address becomes an empty string and not an absent
// value. Unknown keys such as "ifIndex" are ignored here too.
TEST(PowerShellDecodingTest, AdaptersAreAListInItsOrder) {
  auto adapters = DecodeNetAdapters(
      R"([{"Name": "Ethernet", "PermanentAddress": "D8BBC1123456", "ifIndex": 12},
          {"Name": "Wi-Fi", "PermanentAddress": null}])");
  ASSERT_TRUE(adapters) << adapters.error().Message();
  EXPECT_THAT(*adapters, ElementsAre(FieldsAre("Ethernet", "D8BBC1123456"), FieldsAre("Wi-Fi", "")));
  // No adapters is a success with an empty list, not an error.
  EXPECT_THAT(DecodeNetAdapters("[]\r\n"), ::testing::Optional(::testing::IsEmpty()));

  // A single adapter outside a list is refused, so the question itself has to make the shell write
  // a list even for one.
  auto one_object = DecodeNetAdapters(R"({"Name": "Ethernet", "PermanentAddress": "D8BBC1"})");
  ASSERT_FALSE(one_object);
  EXPECT_EQ(one_object.error().Message(), "failed to decode the network adapters: object is not a list");
  auto not_an_adapter = DecodeNetAdapters(R"(["Ethernet"])");
  ASSERT_FALSE(not_an_adapter);
  EXPECT_EQ(not_an_adapter.error().Message(),
            "failed to decode the network adapters: string is not an adapter");
}

// The questions go to the fake shell, run as a program through the
// platform's process runner, each with the shell's own arguments.
class PowerShellProgramTest : public ::testing::Test {
 protected:
  // Builds the system information over two callbacks: one runs the fake shell with the given
  // arguments, the other supplies a fixed host name without starting a process. The first holds a
  // copy of `answers` but a pointer to the fixture, so the returned object must not be used after
  // the test.
  std::shared_ptr<SystemInfo> System(const std::string& answers) {
    return NewPowerShellSystemInfo(
        [this, answers](const std::vector<std::string>& args) -> tolvane::Result<std::string> {
          StartOptions options;
          options.program = fakes::FakePowerShell::Program();
          options.args = args;
          options.error = OutputTarget::Discard();
          // The fake learns through its environment where its answers lie and where to log, so
          // both variables must be set before the program starts.
          testing_support::SetEnv("FAKE_POWERSHELL_ANSWERS", answers);
          testing_support::SetEnv("FAKE_POWERSHELL_LOG", dir_.File("runs.log"));
          return RunForOutput(options);
        },
        [] { return tolvane::Result<std::string>("rig"); });
  }

  // One inner list of arguments for each run of the fake, in the order of the runs.
  std::vector<std::vector<std::string>> Runs() const {
    return fakes::FakePowerShell::Runs(dir_.File("runs.log"));
  }

  // Holds the log of runs. Each test gets a fresh fixture and so a fresh folder, which keeps the
  // runs of one test out of another's count.
  testing_support::TempDir dir_;
};

// The order of the calls matters, as the log is compared in full at the end: three runs for the
// texts, one for the adapters and one for the culture.
TEST_F(PowerShellProgramTest, AsksTheShellEachQuestionAndReadsItsAnswer) {
  auto system = System(fakes::FakePowerShell::AnswersDir());
  auto texts = system->Texts();
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(texts->manufacturer, "Micro-Star International Co., Ltd.");
  EXPECT_EQ(texts->model, "MS-7D75");
  EXPECT_EQ(texts->family, std::nullopt);
  EXPECT_EQ(texts->version, "1.0");
  // A filler text from the firmware is passed on as it is; nothing at this level filters it.
  EXPECT_EQ(texts->serial_number, "To be filled by O.E.M.");
  EXPECT_EQ(texts->uuid, "4C4C4544-0042-3510-8050-B4C04F4E3732");
  EXPECT_EQ(texts->board_product, "PRO Z690-A DDR4(MS-7D25)");
  EXPECT_EQ(texts->board_serial_number, "07D7511_M21E123456");

  auto adapters = system->PhysicalNetworkAdapters();
  ASSERT_TRUE(adapters) << adapters.error().Message();
  // One address is in upper case and the other in lower, so the case is not unified here.
  EXPECT_THAT(*adapters,
              ElementsAre(FieldsAre("Ethernet", "D8BBC1123456"), FieldsAre("Wi-Fi", "a4c3f0aabbcc")));
  // The shell's line end is not part of the name.
  EXPECT_EQ(system->Culture(), "en-US");
  // Comes from the callback, so it adds no run to the log.
  EXPECT_EQ(system->HostName(), "rig");

  // Every run without the user's profile, prompt or banner, its answer
  // written in UTF-8.
  auto asked = [](const std::string& command) {
    // The encoding is set in the same command argument as the question, before it, because each
    // question is a new process. The $false asks for UTF-8 without a byte order mark.
    return ElementsAre("-NoProfile", "-NonInteractive", "-NoLogo", "-Command",
                       "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; " +
                           command);
  };
  // The adapters are passed as -InputObject @(...) and not through a pipe, which would unwrap a
  // single adapter into a bare object and write nothing for none; the decoder accepts only a list.
  EXPECT_THAT(Runs(),
              ElementsAre(asked("Get-CimInstance -ClassName Win32_ComputerSystem | ConvertTo-Json"),
                          asked("Get-CimInstance -ClassName Win32_ComputerSystemProduct | "
                                "ConvertTo-Json"),
                          asked("Get-CimInstance -ClassName Win32_BaseBoard | ConvertTo-Json"),
                          asked(" ConvertTo-Json -InputObject @(Get-NetAdapter -Physical | "
                                "Where-Object { $_.PnPDeviceID -like 'PCI*' })"),
                          asked("Get-Culture | select -ExpandProperty Name")));
}

// A failing shell, or an answer that does not decode, fails the question
// with that error; the texts stop at the first class that fails.
TEST_F(PowerShellProgramTest, FailingRunsFailTheQuestion) {
  // The answers are copied so that removing and rewriting some of them leaves the shared folder
  // untouched.
  testing_support::TempDir answers;
  fs::copy(fakes::FakePowerShell::AnswersDir(), answers.Path(),
           fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  // Without its answer file the fake exits with status 1, which stands in for a failing shell.
  fs::remove(answers.Path() / "Win32_ComputerSystemProduct.json");
  // This run succeeds, but its answer is one object and not a list, so the failure comes from the
  // decoder.
  std::ofstream(answers.Path() / "NetAdapter.json") << "{\"Name\": \"Ethernet\"}";
  fs::remove(answers.Path() / "Culture.txt");
  auto system = System(answers.Path().string());

  auto texts = system->Texts();
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().Message(), "exit status 1");
  // The computer system is answered and the product fails, which makes two runs.
  EXPECT_EQ(Runs().size(), 2u);  // the base board is not asked for

  auto adapters = system->PhysicalNetworkAdapters();
  ASSERT_FALSE(adapters);
  EXPECT_THAT(adapters.error().Message(), HasSubstr("is not a list"));

  // The same object is asked again after two failures; each question stands alone and reports its
  // own error.
  auto culture = system->Culture();
  ASSERT_FALSE(culture);
  EXPECT_EQ(culture.error().Message(), "exit status 1");
}

}  // namespace
}  // namespace platform
