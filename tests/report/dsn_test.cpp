#include "daemon/report/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DsnTest, ValidFormsGiveTheirEnvelopeAddress) {
  struct Case {
    const char* dsn;
    const char* envelope_url;
    const char* key;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example.com/15",
       "https://errors.example.com/api/15/envelope/", "0123456789abcdef0123456789abcdef"},
      {"https://abc@errors.example.com:9000/prefix/deeper/42",
       "https://errors.example.com:9000/prefix/deeper/api/42/envelope/", "abc"},
      {"https://public:secret@errors.example.com/7", "https://errors.example.com/api/7/envelope/",
       "public"},
      {"http://k@127.0.0.1:8123/15", "http://127.0.0.1:8123/api/15/envelope/", "k"},
      {"http://k@localhost/15", "http://localhost/api/15/envelope/", "k"},
      {"http://k@[::1]:9/15", "http://[::1]:9/api/15/envelope/", "k"},
  };
  for (const Case& c : cases) {
    auto dsn = report::ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn << ": " << dsn.error().Message();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelope_url) << c.dsn;
    EXPECT_EQ(dsn->public_key, c.key) << c.dsn;
  }
}

TEST(DsnTest, RefusesMalformedAndPlainTextToOtherHosts) {
  const char* cases[] = {
      "",
      "errors.example.com/15",
      "ftp://k@errors.example.com/15",
      "http://k@errors.example.com/15",  // crash details in plain text over the network
      "http://k@127.0.0.1.example.com/15",
      "https://errors.example.com/15",  // no key
      "https://@errors.example.com/15",
      "https://k@errors.example.com",  // no project
      "https://k@errors.example.com/",
      "https://k@errors.example.com/abc",
      "https://k@errors.example.com:0/15",
      "https://k@errors.example.com:99999/15",
      "https://k@errors.example.com:/15",
      "https://k@/15",
      "https://k@errors.example.com/../15",
      "https://k@errors.example.com/15?x=1",
      "https://k\r\nX: y@errors.example.com/15",
  };
  for (const char* text : cases) {
    auto dsn = report::ParseDsn(text);
    EXPECT_FALSE(dsn.has_value()) << "accepted " << text;
    if (!dsn) {
      EXPECT_THAT(dsn.error().Message(), StartsWith("invalid DSN: ")) << text;
    }
  }
}

TEST(DsnTest, AuthHeaderNamesProtocolClientAndKey) {
  auto dsn = report::ParseDsn("https://0123456789abcdef0123456789abcdef@errors.example.com/15");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->AuthHeader("tolvaned.report/5.0.39"),
            "Sentry sentry_version=7, sentry_client=tolvaned.report/5.0.39, "
            "sentry_key=0123456789abcdef0123456789abcdef");
}

}  // namespace
