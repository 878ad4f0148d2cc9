/*
 * Writes an event as a JSON document and wraps it in the newline-separated envelope that a
 * delivery posts. EncodeEnvelope calls EncodeEvent for the payload, puts two JSON header lines
 * before it and takes the id from the same event, so header and document agree. A missing message,
 * exception or stack is left out of the document rather than written as null.
 */
#include "daemon/report/event.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "daemon/version.h"

namespace report {
namespace {

using nlohmann::ordered_json;

ordered_json Stacktrace(const std::vector<Frame>& stack) {
  // The collector wants the outermost caller first.
  ordered_json frames = ordered_json::array();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    ordered_json frame;
    frame["instruction_addr"] = fmt::format("{:#x}", it->address);
    if (!it->function.empty()) frame["function"] = it->function;
    if (!it->module.empty()) frame["package"] = it->module;
    frames.push_back(std::move(frame));
  }
  return {{"frames", std::move(frames)}};
}

// Outside text (error messages, exception texts) may hold any bytes; the
// JSON writer refuses invalid UTF-8 unless told to replace it.
std::string Dump(const ordered_json& document) {
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value cast from outside the enumeration.
  return "error";
}

std::string NewEventId() {
  // One generator for each thread needs no lock. Two 64-bit draws, each padded to 16 digits, make
  // the 32 digits of an id.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", generator(), generator());
}

std::string FormatTimestamp(int64_t unix_ms) {
  using namespace std::chrono;
  sys_time<milliseconds> instant{milliseconds(unix_ms)};
  // floor rounds toward the past, so the time of day is never negative: -1 ms gives day -1 and
  // 23:59:59.999, that is 1969-12-31T23:59:59.999Z.
  sys_days day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss<milliseconds> time{instant - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::string EncodeEvent(const Event& event, std::string_view release) {
  ordered_json document;
  document["event_id"] = event.event_id;
  document["timestamp"] = FormatTimestamp(event.timestamp_ms);
  document["platform"] = "native";
  document["level"] = LevelName(event.level);
  document["release"] = release;
  document["sdk"] = {{"name", "tolvaned.report"}, {"version", tolvane::Version}};
  if (event.message) document["message"] = {{"formatted", *event.message}};
  if (event.exception) {
    ordered_json value;
    value["type"] = event.exception->type;
    value["value"] = event.exception->value;
    if (!event.stack.empty()) value["stacktrace"] = Stacktrace(event.stack);
    // A braced list of pairs that start with a string becomes an object; array() makes sure that
    // the single entry is wrapped in a list.
    document["exception"] = {{"values", ordered_json::array({std::move(value)})}};
  } else if (!event.stack.empty()) {
    ordered_json thread;
    thread["current"] = true;
    thread["stacktrace"] = Stacktrace(event.stack);
    document["threads"] = {{"values", ordered_json::array({std::move(thread)})}};
  }
  return Dump(document);
}

std::string EncodeEnvelope(const Event& event, const Dsn& dsn, std::string_view release,
                           int64_t sent_at_ms) {
  std::string payload = EncodeEvent(event, release);
  ordered_json header;
  header["event_id"] = event.event_id;
  header["sent_at"] = FormatTimestamp(sent_at_ms);
  header["dsn"] = dsn.text;
  ordered_json item;
  item["type"] = "event";
  // The length counts the payload's bytes after invalid UTF-8 was replaced, without the newline
  // that follows it; that is why the payload is encoded first.
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  // Compact output escapes newlines inside strings, so each header stays on one line.
  std::string envelope = Dump(header);
  envelope += '\n';
  envelope += Dump(item);
  envelope += '\n';
  envelope += payload;
  envelope += '\n';
  return envelope;
}

}  // namespace report
