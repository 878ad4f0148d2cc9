/*
 * Splits an envelope body at its first two line feeds into header, item and payload, parsing each
 * part as JSON.
 */
#include "tests/report/fake_collector.h"

#include <gtest/gtest.h>

namespace testing_support {

Envelope ParseEnvelope(const std::string& body) {
  Envelope envelope;
  size_t first = body.find('\n');
  size_t second = body.find('\n', first + 1);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  // EXPECT records a failure but runs on, so this return keeps npos out of substr.
  if (first == std::string::npos || second == std::string::npos) return envelope;
  envelope.header = nlohmann::json::parse(body.substr(0, first));
  envelope.item = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1);
  // One closing line feed is not counted in payload_bytes.
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  envelope.payload_bytes = payload.size();
  envelope.event = nlohmann::json::parse(payload);
  return envelope;
}

}  // namespace testing_support
