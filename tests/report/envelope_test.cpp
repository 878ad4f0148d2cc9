#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "daemon/report/event.h"
#include "tests/report/fake_collector.h"

namespace {

using testing_support::ParseEnvelope;

report::Dsn TestDsn() {
  return *report::ParseDsn("https://0123456789abcdef0123456789abcdef@errors.example.com/15");
}

TEST(EnvelopeTest, CarriesTheEventWithItsExactLength) {
  report::Event event;
  event.event_id = report::NewEventId();
  event.timestamp_ms = 1700000000123;
  event.level = report::Level::kWarning;
  event.message = "Grüße, \"quoted\"\nsecond line";
  std::string body = report::EncodeEnvelope(event, TestDsn(), "5.0.39", 1700000001000);

  auto envelope = ParseEnvelope(body);
  EXPECT_EQ(envelope.header["event_id"], event.event_id);
  EXPECT_EQ(envelope.header["sent_at"], "2023-11-14T22:13:21.000Z");
  EXPECT_EQ(envelope.header["dsn"], TestDsn().text);
  EXPECT_EQ(envelope.item["type"], "event");
  // The length counts bytes of the payload, multi-byte characters included.
  EXPECT_EQ(envelope.item["length"], envelope.payload_bytes);
  const auto& e = envelope.event;
  EXPECT_EQ(e["event_id"], event.event_id);
  EXPECT_EQ(e["timestamp"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(e["platform"], "native");
  EXPECT_EQ(e["level"], "warning");
  EXPECT_EQ(e["release"], "5.0.39");
  EXPECT_EQ(e["message"]["formatted"], "Grüße, \"quoted\"\nsecond line");
  EXPECT_FALSE(e.contains("exception"));
}

TEST(EnvelopeTest, ExceptionStackRunsFromOutermostCaller) {
  report::Event event;
  event.event_id = report::NewEventId();
  event.timestamp_ms = 1;
  event.exception = report::ExceptionInfo{"SIGSEGV", "Segmentation fault"};
  event.stack = {{0x10, "inner()", "/bin/x"}, {0x20, "", ""}, {0x30, "main", "/bin/x"}};
  auto e = ParseEnvelope(report::EncodeEnvelope(event, TestDsn(), "5.0.39", 1)).event;

  const auto& value = e["exception"]["values"][0];
  EXPECT_EQ(value["type"], "SIGSEGV");
  EXPECT_EQ(value["value"], "Segmentation fault");
  const auto& frames = value["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["function"], "main");
  EXPECT_EQ(frames[0]["instruction_addr"], "0x30");
  EXPECT_FALSE(frames[1].contains("function"));
  EXPECT_EQ(frames[2]["function"], "inner()");
  EXPECT_EQ(frames[2]["package"], "/bin/x");
}

TEST(EnvelopeTest, InvalidUtf8FromOutsideDoesNotBreakTheReport) {
  report::Event event;
  event.event_id = report::NewEventId();
  event.timestamp_ms = 1;
  event.exception = report::ExceptionInfo{"Error", std::string("bad \xff\xfe bytes")};
  std::string body;
  ASSERT_NO_THROW(body = report::EncodeEnvelope(event, TestDsn(), "5.0.39", 1));
  auto e = ParseEnvelope(body).event;
  EXPECT_THAT(e["exception"]["values"][0]["value"].get<std::string>(),
              ::testing::StartsWith("bad "));
}

TEST(EnvelopeTest, EventIdsAre32LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = report::NewEventId();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
