#pragma once

#include <cstdint>
#include <optional>

// The six tuning values a device runs a miner with: the four clock settings,
// the power limit and the fan speed. Combination configurations and process
// devices both carry them under the same names.

namespace mining {

struct Tuning {
  std::optional<int64_t> CoreClockLocked{};
  std::optional<int64_t> CoreClockVfOffset{};
  std::optional<int64_t> MemoryClockLocked{};
  std::optional<int64_t> MemoryClockVfOffset{};
  std::optional<int64_t> PowerLimit{};
  std::optional<int64_t> FanSpeed{};

  bool operator==(const Tuning&) const = default;

  // Whether any of the six is set.
  bool Any() const {
    return CoreClockLocked || CoreClockVfOffset || MemoryClockLocked || MemoryClockVfOffset ||
           PowerLimit || FanSpeed;
  }
};

// The tuning values of a record that carries them (a combination
// configuration or a process device).
template <class R>
Tuning TuningOf(const R& record) {
  return {record.CoreClockLocked,     record.CoreClockVfOffset, record.MemoryClockLocked,
          record.MemoryClockVfOffset, record.PowerLimit,        record.FanSpeed};
}

// Writes the tuning values into such a record.
template <class R>
void SetTuning(R& record, const Tuning& tuning) {
  record.CoreClockLocked = tuning.CoreClockLocked;
  record.CoreClockVfOffset = tuning.CoreClockVfOffset;
  record.MemoryClockLocked = tuning.MemoryClockLocked;
  record.MemoryClockVfOffset = tuning.MemoryClockVfOffset;
  record.PowerLimit = tuning.PowerLimit;
  record.FanSpeed = tuning.FanSpeed;
}

}  // namespace mining
