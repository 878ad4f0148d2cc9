#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/working_folder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::PathFromText;
using platform::TextFromPath;

// User names as Windows users have them: Latin with an accent, Chinese.
struct Name {
  const char* text;
  const wchar_t* wide;
};
constexpr Name kNames[] = {{"Jos\xC3\xA9", L"Jos\u00E9"},
                           {"\xE6\x9D\x8E\xE9\x9B\xB7", L"\u674E\u96F7"}};

// The folder made from the text carries the name the text says, as the
// system lists it, and reads back as the same text.
TEST(PathTextTest, NamesBeyondAsciiNameTheirOwnFolder) {
  testing_support::TempDir dir;
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.text);
    const fs::path folder = dir.Path() / PathFromText(name.text);
    ASSERT_TRUE(fs::create_directory(folder));
#ifdef _WIN32
    EXPECT_EQ(folder.filename().native(), std::wstring(name.wide));
#else
    EXPECT_EQ(folder.filename().native(), std::string(name.text));
#endif
    bool listed = false;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      listed = listed || TextFromPath(entry.path().filename()) == name.text;
    }
    EXPECT_TRUE(listed);
  }
}

// The installed daemon's move into "<AppData>/Tolvane" of such a user.
TEST(PathTextTest, AnInstalledDaemonEntersTheAppDataFolderOfAUserBeyondAscii) {
  testing_support::TempDir dir;
  const fs::path before = fs::current_path();
  for (const Name& name : kNames) {
    SCOPED_TRACE(name.text);
    const fs::path app_data = dir.Path() / PathFromText(name.text) / "AppData" / "Roaming";
    fs::create_directories(app_data / "Tolvane");
    const std::string app_data_text = TextFromPath(app_data);
    auto folder = platform::WorkingFolderFor("C:\\Program Files\\Tolvane\\tolvaned.exe",
                                             "C:\\Program Files", app_data_text);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(PathFromText(*folder), (app_data / "Tolvane").lexically_normal());
    auto entered = platform::ChangeDirectory(*folder);
    ASSERT_TRUE(entered.has_value()) << entered.error().Message();
    EXPECT_TRUE(fs::equivalent(fs::current_path(), app_data / "Tolvane"));
    fs::current_path(before);
  }
}

}  // namespace
