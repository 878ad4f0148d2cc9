/*
 * Ties a timestamp on one computer to the rows recorded under it. DeviceReading and
 * ProcessDeviceReading rows point here through their reading_id, so the reading itself stores no
 * list of them. The Query methods build new queries for those rows, while Edges holds objects that
 * have already been attached.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct ReadingEdges {
  std::shared_ptr<store::Computer> Computer;
  // Both vectors start out empty, so an empty one does not tell whether the reading has no such
  // rows or whether they were never attached.
  std::vector<std::shared_ptr<store::DeviceReading>> DeviceReadings;
  std::vector<std::shared_ptr<store::ProcessDeviceReading>> ProcessDeviceReadings;
};

struct Reading {
  Config config;
  int64_t ID = 0;
  int64_t Timestamp = 0;
  int64_t ComputerID = 0;
  ReadingEdges Edges;

  // The DeviceReading rows reached across "device_readings" (a new query).
  QueryBuilder<DeviceReading> QueryDeviceReadings() const;
  // The ProcessDeviceReading rows reached across "process_device_readings" (a new query).
  QueryBuilder<ProcessDeviceReading> QueryProcessDeviceReadings() const;
};

template <>
struct Entity<Reading> {
  static constexpr std::string_view Name = "Reading";
  static constexpr std::string_view Table = "reading";
  static constexpr std::array<ColumnDef<Reading>, 3> Columns = {{
      {"id", &Reading::ID},
      {"timestamp", &Reading::Timestamp},
      {"computer_id", &Reading::ComputerID, kNotNull, "computer"},
  }};
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"computer", EdgeKind::kManyToOne, "computer", "computer_id"},
      {"device_readings", EdgeKind::kOneToMany, "device_reading", "reading_id"},
      {"process_device_readings", EdgeKind::kOneToMany, "process_device_reading", "reading_id"},
  }};
};

namespace reading {
inline constexpr std::string_view Table = Entity<Reading>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Reading>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Reading>(column); }

}  // namespace reading

}  // namespace store
