/*
 * Turns an RFC 3339 time into Unix milliseconds by reading fields at fixed positions up to the
 * seconds, then walking a cursor over the optional fraction and the required zone. Digits and At
 * check the bounds themselves, so short text ends as no value rather than a read past the end.
 */
#include "common/timestamp.h"

#include <chrono>

namespace tolvane {
namespace {

// Reads `count` decimal digits at `pos`.
std::optional<int> Digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool At(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

std::optional<int64_t> ParseRfc3339Millis(std::string_view text) {
  auto year = Digits(text, 0, 4);
  auto month = Digits(text, 5, 2);
  auto day = Digits(text, 8, 2);
  auto hour = Digits(text, 11, 2);
  auto minute = Digits(text, 14, 2);
  auto second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !At(text, 4, '-') ||
      !At(text, 7, '-') || !(At(text, 10, 'T') || At(text, 10, 't')) || !At(text, 13, ':') ||
      !At(text, 16, ':') || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                   std::chrono::day(*day)};
  // Refuses days the month lacks, such as February 30.
  if (!date.ok()) return std::nullopt;

  size_t pos = 19;
  int64_t millis = 0;
  if (At(text, pos, '.')) {
    size_t start = ++pos;
    int64_t scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The scale goes 100, 10, 1, then 0: ".1239" adds 100 + 20 + 3 + 0 = 123, and further digits
      // count for nothing.
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int64_t offset_minutes = 0;
  if (At(text, pos, 'Z') || At(text, pos, 'z')) {
    ++pos;
  } else if (At(text, pos, '+') || At(text, pos, '-')) {
    auto offset_hour = Digits(text, pos + 1, 2);
    auto offset_minute = Digits(text, pos + 4, 2);
    if (!offset_hour || !offset_minute || !At(text, pos + 3, ':') || *offset_hour > 23 ||
        *offset_minute > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC by the offset, so it is subtracted below: 12:30 at +02:00 gives
    // 120 minutes and becomes 10:30 UTC.
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace tolvane
