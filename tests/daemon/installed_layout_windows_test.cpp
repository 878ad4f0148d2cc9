// The Windows daemon installed as its users have it: the program under
// "C:\Program Files\Tolvane", its working folder "%AppData%\Tolvane" (with
// "logs") inside the profile of a user whose name is not ASCII. The user's
// folders reach the daemon as Windows hands them to every program, through
// the environment (AppData, USERPROFILE, TEMP, ...), so the daemon meets the
// same path texts as in a prefix made for that user, without the cost of
// making one per name.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/http_client.h"
#include "platform/path_text.h"
#include "tests/support/child.h"

namespace {

namespace fs = std::filesystem;
using platform::PathFromText;
using platform::TextFromPath;
using testing_support::Child;
using namespace std::chrono_literals;

constexpr char kWebUi[] = "Web UI: http://localhost:8080";

// The folder Windows keeps programs in (Wine names it the same).
std::string ProgramFiles() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ProgramFiles", buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? TextFromPath(fs::path(std::wstring(buffer, n)))
                               : std::string("C:\\Program Files");
}

constexpr const char* kUsers[] = {"Jos\xC3\xA9", "\xE6\x9D\x8E\xE9\x9B\xB7"};

std::string Variable(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? TextFromPath(fs::path(std::wstring(buffer, n))) : std::string();
}

// A user's profile with the folders an installed daemon needs, and the
// variables Windows sets for that user.
struct Profile {
  // The profile of the user this process runs for, as the system set it up.
  Profile() {
    app_data = PathFromText(Variable(L"AppData"));
    working = app_data / "Tolvane";
    fs::remove_all(working);
    fs::create_directories(working / "logs");
    env = {{"TOLVANE_REPORT_DSN", ""}};
  }
  explicit Profile(const std::string& user) {
    home = PathFromText("C:\\users\\" + user);
    app_data = home / "AppData" / "Roaming";
    working = app_data / "Tolvane";
    const fs::path local = home / "AppData" / "Local";
    fs::remove_all(working);
    fs::create_directories(working / "logs");
    fs::create_directories(local / "Temp");
    env = {{"USERNAME", user},
           {"USERPROFILE", TextFromPath(home)},
           {"AppData", TextFromPath(app_data)},
           {"LOCALAPPDATA", TextFromPath(local)},
           {"TEMP", TextFromPath(local / "Temp")},
           {"TMP", TextFromPath(local / "Temp")},
           {"ProgramFiles", ProgramFiles()},
           {"TOLVANE_REPORT_DSN", ""}};
  }
  fs::path home, app_data, working;
  std::map<std::string, std::string> env;
};

// The daemon's program and the probe tool, installed under Program Files.
fs::path Install() {
  const fs::path folder = PathFromText(ProgramFiles()) / "Tolvane";
  fs::create_directories(folder);
  for (const char* program : {TOLVANED_PATH, CARDPROBE_PATH}) {
    const fs::path from = PathFromText(program);
    fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing);
  }
  return folder / "tolvaned.exe";
}

int GetStatus(const std::string& path) {
  net::HttpRequest request;
  request.url = "http://localhost:8080" + path;
  request.protocols = "http";
  request.headers = {{"Origin", "http://localhost:8080"}};
  auto response = net::Send(request);
  return response ? response->status : 0;
}

// Starts the daemon and waits for its web interface, on port 8080, which
// programs of other test runs on this machine may hold for a while.
std::unique_ptr<Child> Start(const fs::path& program, const Profile& profile) {
  for (auto deadline = std::chrono::steady_clock::now() + 150s;;) {
    auto daemon = std::make_unique<Child>(TextFromPath(program), "C:\\", profile.env);
    EXPECT_TRUE(daemon->WaitForLine(kWebUi, 60s)) << testing::PrintToString(daemon->Lines());
    if (!daemon->WaitForLine("is not available", 0ms)) return daemon;
    if (std::chrono::steady_clock::now() > deadline) return daemon;
    daemon->Signal(9);
    daemon->Wait(10s);
    std::this_thread::sleep_for(1s);
  }
}

// Started from where it is installed, the daemon works in the profile's
// folder and serves its page.
void ExpectItWorksIn(const Profile& profile) {
  const fs::path program = Install();
  auto daemon = Start(program, profile);
  std::vector<std::string> lines = daemon->Lines();
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(kWebUi)));
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("is not available"))));
  EXPECT_EQ(GetStatus("/version"), 200);
  EXPECT_TRUE(fs::exists(profile.working / "tolvaned.db")) << TextFromPath(profile.working);
  EXPECT_TRUE(fs::exists(profile.working / "tolvaned.lock"));
  EXPECT_EQ(daemon->Wait(0ms), -1) << testing::PrintToString(daemon->Lines());
  daemon->Signal(9);
  daemon->Wait(10s);
}

class InstalledLayoutTest : public testing::TestWithParam<const char*> {};

TEST_P(InstalledLayoutTest, WorksInTheUsersAppDataFolderAndServesThePage) {
  ExpectItWorksIn(Profile(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(NonAsciiUsers, InstalledLayoutTest, testing::ValuesIn(kUsers),
                         [](const auto& info) { return info.index == 0 ? "Jose" : "LiLei"; });

// In a prefix made for the user: the folders and names are Wine's own.
TEST(InstalledLayoutInTheUsersPrefixTest, WorksInTheUsersAppDataFolderAndServesThePage) {
  const char* which = std::getenv("TOLVANE_PREFIX_USER");
  if (which == nullptr) GTEST_SKIP() << "run by ctest in a prefix made for a user";
  const std::string user = kUsers[std::string(which) == "LiLei" ? 1 : 0];
  ASSERT_EQ(Variable(L"USERNAME"), user) << "the prefix was made for another user";
  const Profile profile;
  EXPECT_EQ(TextFromPath(profile.app_data), "C:\\users\\" + user + "\\AppData\\Roaming");
  ExpectItWorksIn(profile);
}

}  // namespace
