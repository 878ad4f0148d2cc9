/*
 * Groups support records under a pairing of device type and vendor. The table itself stores just
 * its id and the two keys; the support rows point back at it. Callers look a family up by id, or
 * by combining the DeviceTypeID and VendorID filters.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceFamilyEdges {
  std::shared_ptr<store::DeviceType> DeviceType;
  std::shared_ptr<store::Vendor> Vendor;
  // The name is singular but this is a list: one family can have several support records, and the
  // vector starts out empty.
  std::vector<std::shared_ptr<store::Support>> Support;
};

struct DeviceFamily {
  Config config;
  int64_t ID = 0;
  int64_t DeviceTypeID = 0;
  int64_t VendorID = 0;
  DeviceFamilyEdges Edges;
};

template <>
struct Entity<DeviceFamily> {
  static constexpr std::string_view Name = "DeviceFamily";
  static constexpr std::string_view Table = "device_family";
  static constexpr std::array<ColumnDef<DeviceFamily>, 3> Columns = {{
      {"id", &DeviceFamily::ID},
      {"device_type_id", &DeviceFamily::DeviceTypeID, kNotNull, "device_type"},
      {"vendor_id", &DeviceFamily::VendorID, kNotNull, "vendor"},
  }};
  // device_family_id is a column of support, which is why Columns has no entry for it; the other
  // two joining columns are listed there.
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"device_type", EdgeKind::kManyToOne, "device_type", "device_type_id"},
      {"vendor", EdgeKind::kManyToOne, "vendor", "vendor_id"},
      {"support", EdgeKind::kOneToMany, "support", "device_family_id"},
  }};
};

namespace devicefamily {
inline constexpr std::string_view Table = Entity<DeviceFamily>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<DeviceFamily>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<DeviceFamily>(column);
}

using P = Predicate<DeviceFamily>;
inline P ID(int64_t id) { return FieldEQ<DeviceFamily>("id", id); }
inline P DeviceTypeID(int64_t v) { return FieldEQ<DeviceFamily>("device_type_id", v); }
inline P VendorID(int64_t v) { return FieldEQ<DeviceFamily>("vendor_id", v); }
}  // namespace devicefamily

}  // namespace store
