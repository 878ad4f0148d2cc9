/*
 * Maps the device_type table, a list of names that devices and device families refer to by id.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceType {
  Config config;
  int64_t ID = 0;
  std::string Name;
};

template <>
struct Entity<DeviceType> {
  static constexpr std::string_view Name = "DeviceType";
  static constexpr std::string_view Table = "device_type";
  static constexpr std::array<ColumnDef<DeviceType>, 2> Columns = {{
      {"id", &DeviceType::ID},
      {"name", &DeviceType::Name},
  }};
  // Device and DeviceFamily hold the links to this table, so no relation is declared here and the
  // list is empty.
  static constexpr std::array<EdgeDef, 0> Edges = {};
};

namespace devicetype {
inline constexpr std::string_view Table = Entity<DeviceType>::Table;
inline constexpr std::string_view Label = Table;
// A reference, so the names built for DeviceType are shared and not copied.
inline constexpr const auto& Columns = kColumnNames<DeviceType>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<DeviceType>(column);
}

using P = Predicate<DeviceType>;
inline P ID(int64_t id) { return FieldEQ<DeviceType>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<DeviceType>("id", ids); }
}  // namespace devicetype

}  // namespace store
