/*
 * Stores tuning values for one device with one algorithm combination: clocks, offsets, a power
 * limit, a fan speed and a disabled flag. DeviceID and AlgorithmCombinationID name the pair, and
 * the two predicates select by either half. Update() then gives a builder for the row of a record
 * in hand.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceAlgorithmCombinationConfigurationEdges {
  std::shared_ptr<store::Device> Device;
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
};

struct DeviceAlgorithmCombinationConfiguration {
  Config config;
  int64_t ID = 0;
  int64_t DeviceID = 0;
  int64_t AlgorithmCombinationID = 0;
  // Has three states: absent, false and true. Testing the optional itself only tells whether a
  // value is present, so an optional holding false passes an if; read the bool through a
  // dereference or value_or.
  std::optional<bool> Disabled;
  // For this and the settings below, 0 is a present value: FanSpeed holding 0 is not the same as
  // FanSpeed being empty.
  std::optional<int64_t> CoreClockLocked;
  std::optional<int64_t> MemoryClockLocked;
  std::optional<int64_t> CoreClockVfOffset;
  std::optional<int64_t> MemoryClockVfOffset;
  std::optional<int64_t> PowerLimit;
  std::optional<int64_t> FanSpeed;
  DeviceAlgorithmCombinationConfigurationEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<DeviceAlgorithmCombinationConfiguration> Update() const;
};

template <>
struct Entity<DeviceAlgorithmCombinationConfiguration> {
  static constexpr std::string_view Name = "DeviceAlgorithmCombinationConfiguration";
  static constexpr std::string_view Table = "device_algorithm_combination_configuration";
  // The seven nullable columns are exactly the optional members; the id and both foreign keys are
  // plain integers. A new setting needs a member, an entry here and a size of 11.
  static constexpr std::array<ColumnDef<DeviceAlgorithmCombinationConfiguration>, 10> Columns = {{
      {"id", &DeviceAlgorithmCombinationConfiguration::ID},
      {"device_id", &DeviceAlgorithmCombinationConfiguration::DeviceID, kNotNull, "device"},
      {"algorithm_combination_id", &DeviceAlgorithmCombinationConfiguration::AlgorithmCombinationID,
       kNotNull, "algorithm_combination"},
      {"disabled", &DeviceAlgorithmCombinationConfiguration::Disabled, kNullable},
      {"core_clock_locked", &DeviceAlgorithmCombinationConfiguration::CoreClockLocked, kNullable},
      {"memory_clock_locked", &DeviceAlgorithmCombinationConfiguration::MemoryClockLocked,
       kNullable},
      {"core_clock_vf_offset", &DeviceAlgorithmCombinationConfiguration::CoreClockVfOffset,
       kNullable},
      {"memory_clock_vf_offset", &DeviceAlgorithmCombinationConfiguration::MemoryClockVfOffset,
       kNullable},
      {"power_limit", &DeviceAlgorithmCombinationConfiguration::PowerLimit, kNullable},
      {"fan_speed", &DeviceAlgorithmCombinationConfiguration::FanSpeed, kNullable},
  }};
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"device", EdgeKind::kManyToOne, "device", "device_id"},
      {"algorithm_combination", EdgeKind::kManyToOne, "algorithm_combination",
       "algorithm_combination_id"},
  }};
};

namespace devicealgorithmcombinationconfiguration {
inline constexpr std::string_view Table = Entity<DeviceAlgorithmCombinationConfiguration>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<DeviceAlgorithmCombinationConfiguration>;
// The store:: prefix in the body reaches the template; without it the lookup would stop at this
// function, which is not a template.
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<DeviceAlgorithmCombinationConfiguration>(column);
}

using P = Predicate<DeviceAlgorithmCombinationConfiguration>;
// Matches a device's rows across its combinations; AlgorithmCombinationID has to be applied too to
// reach a given pair.
inline P DeviceID(int64_t v) {
  return FieldEQ<DeviceAlgorithmCombinationConfiguration>("device_id", v);
}
inline P AlgorithmCombinationID(int64_t v) {
  return FieldEQ<DeviceAlgorithmCombinationConfiguration>("algorithm_combination_id", v);
}
}  // namespace devicealgorithmcombinationconfiguration

}  // namespace store
