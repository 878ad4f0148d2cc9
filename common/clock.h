#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tolvane {

// Milliseconds since the Unix epoch: every stored instant is one.
inline int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The source of "now" for schedules and stamps; tests replace it to walk
// through time without waiting.
using Clock = std::function<int64_t()>;

}  // namespace tolvane
