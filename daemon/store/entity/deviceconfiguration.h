/*
 * Keeps a disabled flag for a device as a whole, with no algorithm combination or miner in its
 * key. Rows can be picked by the stored device_id or by properties of the linked device, and a
 * record in hand offers Update() to change its row.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceConfigurationEdges {
  std::shared_ptr<store::Device> Device;
};

struct DeviceConfiguration {
  Config config;
  int64_t ID = 0;
  int64_t DeviceID = 0;
  // Empty means that the record holds no value, which differs from holding false.
  std::optional<bool> Disabled;
  DeviceConfigurationEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<DeviceConfiguration> Update() const;
};

template <>
struct Entity<DeviceConfiguration> {
  static constexpr std::string_view Name = "DeviceConfiguration";
  static constexpr std::string_view Table = "device_configuration";
  static constexpr std::array<ColumnDef<DeviceConfiguration>, 3> Columns = {{
      {"id", &DeviceConfiguration::ID},
      {"device_id", &DeviceConfiguration::DeviceID, kNotNull, "device"},
      {"disabled", &DeviceConfiguration::Disabled, kNullable},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"device", EdgeKind::kManyToOne, "device", "device_id"},
  }};
};

namespace deviceconfiguration {
inline constexpr std::string_view Table = Entity<DeviceConfiguration>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<DeviceConfiguration>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<DeviceConfiguration>(column);
}

using P = Predicate<DeviceConfiguration>;
inline P DeviceID(int64_t v) { return FieldEQ<DeviceConfiguration>("device_id", v); }
// Reaches columns that this table lacks: HasDeviceWith(device::UUID(id)) selects configurations by
// the device's uuid.
template <class... Q>
P HasDeviceWith(Q... q) {
  return HasEdgeWith<DeviceConfiguration, Device>("device", {q...});
}
}  // namespace deviceconfiguration

}  // namespace store
