#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/report/fake_collector.h"

namespace testing_support {

using fakes::FakeCollector;

// The three parts of an envelope, parsed.
struct Envelope {
  nlohmann::json header;
  nlohmann::json item;
  nlohmann::json event;
  size_t payload_bytes = 0;
};
Envelope ParseEnvelope(const std::string& body);

}  // namespace testing_support
