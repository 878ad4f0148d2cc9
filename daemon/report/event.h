#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/report/dsn.h"
#include "daemon/report/stacktrace.h"

namespace report {

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

std::string_view LevelName(Level level);

struct ExceptionInfo {
  std::string type;
  std::string value;
};

// One report.
struct Event {
  std::string event_id;  // 32 lower-case hex digits
  int64_t timestamp_ms = 0;
  Level level = Level::kError;
  std::optional<std::string> message;
  std::optional<ExceptionInfo> exception;
  // Innermost frame first; empty: no stack trace. It goes with the
  // exception when there is one, else with the reporting thread.
  std::vector<Frame> stack;
};

// A fresh random event id.
std::string NewEventId();

// The event's JSON document as the collector reads it.
std::string EncodeEvent(const Event& event, std::string_view release);

// The envelope that carries the event: header line, item header line and
// the event document, each ended by a newline.
std::string EncodeEnvelope(const Event& event, const Dsn& dsn, std::string_view release,
                           int64_t sent_at_ms);

// "2024-01-02T03:04:05.678Z"
std::string FormatTimestamp(int64_t unix_ms);

}  // namespace report
