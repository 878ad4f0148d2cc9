#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane {

// Milliseconds since the Unix epoch of the zero instant, year 1, January 1,
// 00:00:00 UTC: what an absent time reads as.
inline constexpr int64_t kZeroInstantMillis = -62135596800000;

// An RFC 3339 time ("2024-05-01T12:30:00Z", "...T12:30:00.123+02:00") as
// milliseconds since the Unix epoch; digits below the millisecond are
// dropped. None for any other text.
std::optional<int64_t> ParseRfc3339Millis(std::string_view text);

}  // namespace tolvane
