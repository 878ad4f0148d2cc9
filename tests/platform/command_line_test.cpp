/*
 * Checks that arguments quoted into a Windows command line keep their exact text. One table feeds
 * both tests: the first compares quoted forms literally on every platform, the second, built only
 * on Windows, joins the arguments and has the system split them again.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// CommandLineToArgvW lives in shell32.
#include <shellapi.h>

#include "platform/windows/wide.h"
#endif

namespace {

struct Case {
  std::string argument;
  // Backslashes double only before a quote, including the closing one: two backslashes and a quote
  // become five and a quote, while an unquoted trailing backslash stays single.
  std::string quoted;
};

// Tricky arguments and how they must stand in a command line.
const std::vector<Case> kCases = {
    {"plain", "plain"},
    {"", "\"\""},
    {"a b", "\"a b\""},
    {"tab\there", "\"tab\there\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\\\""},
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    {"C:\\miners\\x", "C:\\miners\\x"},
    {"trailing\\", "trailing\\"},
    {"a\\\\\"b", "a\\\\\\\\\\\"b"},
    {"\\\\server\\share dir\\", "\"\\\\server\\share dir\\\\\""},
    {"--pool=stratum+tcp://x:1", "--pool=stratum+tcp://x:1"},
    {"ünïcode café", "\"ünïcode café\""},
};

TEST(CommandLineTest, QuotesEachArgumentByTheRuntimesRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(platform::QuoteWindowsArgument(c.argument), c.quoted);
  }
  EXPECT_EQ(platform::WindowsCommandLine({"C:\\t\\tolvane-setup-5.0.40.exe", "--updated"}),
            "C:\\t\\tolvane-setup-5.0.40.exe --updated");
  EXPECT_EQ(platform::WindowsCommandLine({"x.exe", "", "a b"}), "x.exe \"\" \"a b\"");
}

#ifdef _WIN32
// The system's own parser gives every argument back unchanged.
TEST(CommandLineTest, TheSystemParsesTheSameArgumentsBack) {
  // The parser reads the first word as a program name, without backslash escapes, so a plain name
  // must precede the cases.
  std::vector<std::string> argv = {"program.exe"};
  for (const Case& c : kCases) argv.push_back(c.argument);
  std::wstring line = platform::windows::Widen(platform::WindowsCommandLine(argv));
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(platform::windows::Narrow(parsed[i]));
  // The array and its strings are one allocation, freed once after the copies are made.
  LocalFree(parsed);
  EXPECT_EQ(back, argv);
}
#endif

}  // namespace
