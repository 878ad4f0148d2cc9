#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "common/error.h"
#include "daemon/store/client.h"

// The user's settings per device, at three levels: the device, the device
// with one algorithm combination (with its tuning values), and the device
// with one combination and one miner. A missing row reads as a default
// record with every setting absent, which behaves like a stored row without
// settings.

namespace mining {

// A JSON field that tells three cases apart: key absent (keep), key with
// null (clear), key with a value (set).
template <class T>
struct Nullable {
  T Value{};
  bool Set = false;
  bool Null = false;

  // The held value when one was given.
  const T* Pointer() const { return Set && !Null ? &Value : nullptr; }
};

// The body of a combination-level configuration change.
struct DeviceAlgorithmCombinationConfigurationRepresentation {
  Nullable<bool> Disabled;
  Nullable<int64_t> MemoryClockLocked;
  Nullable<int64_t> CoreClockLocked;
  Nullable<int64_t> MemoryClockVFOffset;
  Nullable<int64_t> CoreClockVFOffset;
  Nullable<int64_t> PowerLimit;
  Nullable<int64_t> FanSpeed;
};

// Refuses a tuning value that no miner should be given: locked clocks
// beyond 1 to 10,000 MHz, clock offsets beyond +-10,000 MHz, a power limit
// beyond 1 to 1000 (watts, or percent), a fan speed beyond 0 to 100 %. 0
// (the page's "none") and null pass for every one.
tolvane::Status CheckTuning(const DeviceAlgorithmCombinationConfigurationRepresentation& input);

tolvane::Result<std::shared_ptr<store::DeviceConfiguration>> DeviceConfigurationGetOrDefault(
    const store::Client& client, int64_t device_id);

// Sets `disabled` when the record carries one; creates the row when the
// device has none.
tolvane::Result<std::shared_ptr<store::DeviceConfiguration>> DeviceConfigurationUpdateOrCreate(
    const store::Client& client, const store::DeviceConfiguration& input);

tolvane::Result<std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration>>
DeviceAlgorithmCombinationConfigurationGetOrDefault(const store::Client& client, int64_t device_id,
                                                    int64_t combination_id);

// Changes only the members the input names: a value sets, null clears; a
// new row gets exactly the members that carry a value.
tolvane::Result<std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration>>
DeviceAlgorithmCombinationConfigurationUpdateOrCreate(
    const store::Client& client, int64_t device_id, int64_t combination_id,
    const DeviceAlgorithmCombinationConfigurationRepresentation& input);

tolvane::Result<std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration>>
DeviceAlgorithmCombinationMinerConfigurationGetOrDefault(const store::Client& client,
                                                         int64_t device_id, int64_t combination_id,
                                                         int64_t miner_id);

tolvane::Result<std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration>>
DeviceAlgorithmCombinationMinerConfigurationUpdateOrCreate(
    const store::Client& client, const store::DeviceAlgorithmCombinationMinerConfiguration& input);

// Every combination-level and miner-level setting of one device, read in
// one statement per level; a missing row reads as the unsaved default, as
// with the GetOrDefault reads above.
class DeviceSettings {
 public:
  static tolvane::Result<DeviceSettings> Load(const store::Client& client, int64_t device_id);

  std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration> Combination(
      int64_t combination_id) const;
  std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration> Miner(
      int64_t combination_id, int64_t miner_id) const;

 private:
  std::map<int64_t, std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration>> combinations_;
  std::map<std::pair<int64_t, int64_t>,
           std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration>>
      miners_;
};

// A level counts as disabled only when its flag is stored and true.
template <class R>
bool IsDisabled(const R& configuration) {
  return configuration.Disabled.value_or(false);
}

}  // namespace mining
