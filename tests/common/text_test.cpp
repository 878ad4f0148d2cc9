// Outside text made fit for one log line.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(LogTextTest, EscapesWhatCouldForgeALineOrSteerATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text: {\"a\": [1, 2]} \\ ok", "plain text: {\"a\": [1, 2]} \\ ok"},
      {"busy\n2024/01/01 00:00:00 forged", "busy\\n2024/01/01 00:00:00 forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\b\f\v\x01\x1f", "\\b\\f\\v\\x01\\x1f"},
      // UTF-8 text stays as it is; C1 controls and bytes that are no UTF-8
      // are escaped.
      {"Grüße, 日本, 🚀", "Grüße, 日本, 🚀"},
      {"csi\xc2\x9bm", "csi\\u009bm"},
      {"\xc2\x85next", "\\u0085next"},
      {"raw\x9bm", "raw\\x9bm"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too high \xf4\x90\x80\x80", "too high \\xf4\\x90\\x80\\x80"},
      {"", ""},
  };
  for (const auto& [text, logged] : cases) {
    EXPECT_EQ(tolvane::LogText(text), logged) << tolvane::Quote(text);
  }
}

TEST(LogTextTest, CutsLongTextWithANoteOfWhatWasLeftOut) {
  EXPECT_EQ(tolvane::LogText(std::string(100, 'x'), 10), "xxxxxxxxxx\u2026(90 more bytes)");
  EXPECT_EQ(tolvane::LogText(std::string(10, 'x'), 10), "xxxxxxxxxx");
  // Neither an escape nor a character is split.
  EXPECT_EQ(tolvane::LogText("abcdefghi\n", 10), "abcdefghi\u2026(1 more bytes)");
  EXPECT_EQ(tolvane::LogText("abcdefghi日", 10), "abcdefghi\u2026(3 more bytes)");

  // A 32 KiB text is one line of the default length.
  std::string big(32 * 1024, 'y');
  big[100] = '\n';
  std::string logged = tolvane::LogText(big);
  EXPECT_EQ(logged.find('\n'), std::string::npos);
  EXPECT_EQ(logged.substr(tolvane::kLogTextLimit), "\u2026(28673 more bytes)");
}

TEST(QuoteTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(tolvane::Quote("a\"b\\c\n\x1b\x7f"), R"("a\"b\\c\n\x1b\x7f")");
}

}  // namespace
