/*
 * Keeps a disabled flag for a device, an algorithm combination and a miner taken together. It uses
 * the same two keys as DeviceAlgorithmCombinationConfiguration and adds MinerID, so the flag can
 * differ between miners for the same pair. The namespace has one filter per key, and Update()
 * starts a change to a record's row.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceAlgorithmCombinationMinerConfigurationEdges {
  std::shared_ptr<store::Device> Device;
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
  std::shared_ptr<store::Miner> Miner;
};

struct DeviceAlgorithmCombinationMinerConfiguration {
  Config config;
  int64_t ID = 0;
  int64_t DeviceID = 0;
  int64_t AlgorithmCombinationID = 0;
  int64_t MinerID = 0;
  // Absent is a third state beside false and true, so check that a value is present before reading
  // the bool.
  std::optional<bool> Disabled;
  DeviceAlgorithmCombinationMinerConfigurationEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<DeviceAlgorithmCombinationMinerConfiguration> Update() const;
};

template <>
struct Entity<DeviceAlgorithmCombinationMinerConfiguration> {
  static constexpr std::string_view Name = "DeviceAlgorithmCombinationMinerConfiguration";
  static constexpr std::string_view Table = "device_algorithm_combination_miner_configuration";
  // The third item marks the three keys as not null, and the fourth repeats the name of the edge
  // that joins through that column, as with miner_id and "miner".
  static constexpr std::array<ColumnDef<DeviceAlgorithmCombinationMinerConfiguration>, 5> Columns =
      {{
          {"id", &DeviceAlgorithmCombinationMinerConfiguration::ID},
          {"device_id", &DeviceAlgorithmCombinationMinerConfiguration::DeviceID, kNotNull,
           "device"},
          {"algorithm_combination_id",
           &DeviceAlgorithmCombinationMinerConfiguration::AlgorithmCombinationID, kNotNull,
           "algorithm_combination"},
          {"miner_id", &DeviceAlgorithmCombinationMinerConfiguration::MinerID, kNotNull, "miner"},
          {"disabled", &DeviceAlgorithmCombinationMinerConfiguration::Disabled, kNullable},
      }};
  // All three edges are many-to-one: many rows may share a device, a combination or a miner, and
  // the joining column is in this table.
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"device", EdgeKind::kManyToOne, "device", "device_id"},
      {"algorithm_combination", EdgeKind::kManyToOne, "algorithm_combination",
       "algorithm_combination_id"},
      {"miner", EdgeKind::kManyToOne, "miner", "miner_id"},
  }};
};

namespace devicealgorithmcombinationminerconfiguration {
inline constexpr std::string_view Table =
    Entity<DeviceAlgorithmCombinationMinerConfiguration>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<DeviceAlgorithmCombinationMinerConfiguration>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<DeviceAlgorithmCombinationMinerConfiguration>(column);
}

using P = Predicate<DeviceAlgorithmCombinationMinerConfiguration>;
inline P DeviceID(int64_t v) {
  return FieldEQ<DeviceAlgorithmCombinationMinerConfiguration>("device_id", v);
}
inline P AlgorithmCombinationID(int64_t v) {
  return FieldEQ<DeviceAlgorithmCombinationMinerConfiguration>("algorithm_combination_id", v);
}
// Needed beside the other two filters to reach one triple: device 3, combination 5 and miner 2
// take all three predicates.
inline P MinerID(int64_t v) {
  return FieldEQ<DeviceAlgorithmCombinationMinerConfiguration>("miner_id", v);
}
}  // namespace devicealgorithmcombinationminerconfiguration

}  // namespace store
