#pragma once

#include <cstdint>
#include <optional>

namespace app {

// Whether a refresh stamped at `stamp` is due at `now`: when there is no
// stamp, when (for data that every start refreshes once) the stamp is
// earlier than the daemon's start, or when strictly more than `interval_ms`
// have passed since it.
inline bool Due(std::optional<int64_t> stamp, int64_t now, int64_t interval_ms,
                std::optional<int64_t> started_at = std::nullopt) {
  if (!stamp) return true;
  if (started_at && *stamp < *started_at) return true;
  return now - *stamp > interval_ms;
}

}  // namespace app
