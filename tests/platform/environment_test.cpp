/*
 * Checks which environment variable decides each of two folders, and what is returned when none
 * does. Each case supplies its own variables as a map, and the tests turn on the difference
 * between a variable that is unset and one that is set but empty.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/env.h"

namespace {

using testing_support::Env;

TEST(EnvironmentTest, ProgramFilesFallsBackToTheSystemPrefixOnlyWhenUnset) {
  EXPECT_EQ(platform::ProgramFilesFolder(Env({{"ProgramFiles", "/opt/"}})), "/opt/");
  EXPECT_EQ(platform::ProgramFilesFolder(Env({})), "/usr/");
  // Set but empty stays empty: that prefix matches every path.
  EXPECT_EQ(platform::ProgramFilesFolder(Env({{"ProgramFiles", ""}})), "");
}

// AppData comes first, then an absolute XDG_DATA_HOME, then HOME with "/.local/share" added.
// Emptiness counts differently: an empty AppData is an answer, an empty XDG_DATA_HOME is not.
TEST(EnvironmentTest, AppDataStandIns) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"AppData wins", {{"AppData", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/a"},
      {"set but empty AppData is kept", {{"AppData", ""}, {"HOME", "/h"}}, ""},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {"relative XDG_DATA_HOME ignored",
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share"},
      {"empty XDG_DATA_HOME ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
      {"HOME", {{"HOME", "/h"}}, "/h/.local/share"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::AppDataFolder(Env(c.env)), c.expected) << c.name;
  }
}

}  // namespace
