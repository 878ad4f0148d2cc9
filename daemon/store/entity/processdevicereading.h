/*
 * Ties one reading to one process_device row, and through that row to both a process and a device.
 * The row holds only ids: further detail hangs off it as CoinAlgorithmReading rows, which refer
 * back to it. Its predicates find a row by its own id or find the rows of one process_device.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct ProcessDeviceReadingEdges {
  std::shared_ptr<store::Reading> Reading;
  std::shared_ptr<store::ProcessDevice> ProcessDevice;
  std::vector<std::shared_ptr<store::CoinAlgorithmReading>> CoinAlgorithmReadings;
};

struct ProcessDeviceReading {
  Config config;
  int64_t ID = 0;
  int64_t ReadingID = 0;
  int64_t ProcessDeviceID = 0;
  ProcessDeviceReadingEdges Edges;
};

template <>
struct Entity<ProcessDeviceReading> {
  static constexpr std::string_view Name = "ProcessDeviceReading";
  static constexpr std::string_view Table = "process_device_reading";
  static constexpr std::array<ColumnDef<ProcessDeviceReading>, 3> Columns = {{
      {"id", &ProcessDeviceReading::ID},
      {"reading_id", &ProcessDeviceReading::ReadingID, kNotNull, "reading"},
      {"process_device_id", &ProcessDeviceReading::ProcessDeviceID, kNotNull, "process_device"},
  }};
  // In a many-to-one entry the named column belongs to this table, as reading_id does. In the
  // one-to-many entry it belongs to the other table: process_device_reading_id is a column of
  // coin_algorithm_reading.
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"reading", EdgeKind::kManyToOne, "reading", "reading_id"},
      {"process_device", EdgeKind::kManyToOne, "process_device", "process_device_id"},
      {"coin_algorithm_readings", EdgeKind::kOneToMany, "coin_algorithm_reading",
       "process_device_reading_id"},
  }};
};

namespace processdevicereading {
inline constexpr std::string_view Table = Entity<ProcessDeviceReading>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<ProcessDeviceReading>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<ProcessDeviceReading>(column);
}

using P = Predicate<ProcessDeviceReading>;
inline P ID(int64_t id) { return FieldEQ<ProcessDeviceReading>("id", id); }
// Expects the id of a process_device row, not that of a device.
inline P ProcessDeviceID(int64_t v) {
  return FieldEQ<ProcessDeviceReading>("process_device_id", v);
}
}  // namespace processdevicereading

}  // namespace store
