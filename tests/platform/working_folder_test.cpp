#include "platform/working_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/executable.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::StartsWith;

TEST(WorkingFolderForTest, Table) {
  const std::optional<std::string_view> unset;
  struct Case {
    const char* name;
    std::string_view executable;
    std::optional<std::string_view> program_files;
    std::optional<std::string_view> app_data;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"installed", "/usr/bin/tolvaned", "/usr/", "/home/u/.local/share",
       "/home/u/.local/share/Tolvane"},
      {"build folder stays", "/home/u/src/build/tolvaned", "/usr/", "/home/u/.local/share",
       std::nullopt},
      {"prefix is case-sensitive", "/Usr/bin/tolvaned", "/usr/", "/data", std::nullopt},
      {"windows paths, same case", "C:\\Program Files\\X\\tolvaned.exe", "C:\\Program Files",
       "/data", "/data/Tolvane"},
      {"windows paths, other case", "C:\\Program Files\\X\\tolvaned.exe", "c:\\program files",
       "/data", std::nullopt},
      {"byte prefix, not folder prefix", "/usrlocal/tolvaned", "/usr", "/data", "/data/Tolvane"},
      {"unset ProgramFiles matches every path", "/home/u/src/build/tolvaned", unset, "/data",
       "/data/Tolvane"},
      {"empty ProgramFiles matches every path", "/anywhere/tolvaned", "", "/data",
       "/data/Tolvane"},
      {"unset AppData: relative folder", "/usr/bin/tolvaned", "/usr/", unset, "Tolvane"},
      {"empty AppData: relative folder", "/usr/bin/tolvaned", "/usr/", "", "Tolvane"},
      {"AppData with trailing separator", "/usr/bin/tolvaned", "/usr/", "/data/", "/data/Tolvane"},
      {"AppData cleaned", "/usr/bin/tolvaned", "/usr/", "/a//b/./../c", "/a/c/Tolvane"},
      {"relative AppData", "/usr/bin/tolvaned", "/usr/", "data", "data/Tolvane"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::WorkingFolderFor(c.executable, c.program_files, c.app_data), c.expected)
        << c.name;
  }
}

TEST(ChangeDirectoryTest, MissingFolderIsNotCreated) {
  testing_support::TempDir dir;
  std::string missing = dir.File("Tolvane");
  auto changed = platform::ChangeDirectory(missing);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Message(), "chdir " + missing + ": No such file or directory");
  EXPECT_EQ(changed.error().Code(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Changes the process's environment and working folder, and puts both back.
class EnterWorkingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_folder_ = std::filesystem::current_path();
    Save("ProgramFiles", previous_program_files_);
    Save("AppData", previous_app_data_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_folder_);
    Restore("ProgramFiles", previous_program_files_);
    Restore("AppData", previous_app_data_);
  }

  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = getenv(name)) slot = value;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  testing_support::TempDir dir_;

 private:
  std::filesystem::path previous_folder_;
  std::optional<std::string> previous_program_files_;
  std::optional<std::string> previous_app_data_;
};

TEST_F(EnterWorkingFolderTest, InstalledDaemonMovesIntoAnExistingTolvaneFolder) {
  auto executable = platform::ExecutablePath();
  ASSERT_TRUE(executable.has_value()) << executable.error().Message();
  ASSERT_TRUE(std::filesystem::equivalent(*executable, "/proc/self/exe"));
  // This test program counts as installed under its own folder.
  setenv("ProgramFiles", std::filesystem::path(*executable).parent_path().c_str(), 1);
  setenv("AppData", dir_.Path().c_str(), 1);

  auto missing = platform::EnterWorkingFolder();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(),
              StartsWith("failed to change directory: chdir " + dir_.File("Tolvane") + ": "));
  EXPECT_EQ(missing.error().Code(), ENOENT);

  std::filesystem::create_directory(dir_.Path() / "Tolvane");
  auto entered = platform::EnterWorkingFolder();
  ASSERT_TRUE(entered.has_value()) << entered.error().Message();
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), dir_.Path() / "Tolvane"));
}

TEST_F(EnterWorkingFolderTest, DaemonOutsideProgramFilesStaysWhereItStarted) {
  setenv("ProgramFiles", "/nonexistent-program-files/", 1);
  setenv("AppData", dir_.Path().c_str(), 1);
  auto before = std::filesystem::current_path();
  auto entered = platform::EnterWorkingFolder();
  ASSERT_TRUE(entered.has_value()) << entered.error().Message();
  EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
