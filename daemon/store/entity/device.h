/*
 * Describes the device table and its links to a computer, a type, a vendor, readings and
 * processes. The struct carries a row's values, Entity<Device> maps them to columns and relations,
 * and the predicates in the namespace select rows by those columns or by linked readings. Once a
 * record is in hand, Update() leads from it to a builder for changing its row.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceEdges {
  std::shared_ptr<store::Computer> Computer;
  std::shared_ptr<store::DeviceType> Type;
  std::shared_ptr<store::Vendor> Vendor;
  std::vector<std::shared_ptr<store::DeviceReading>> DeviceReadings;
  std::vector<std::shared_ptr<store::Process>> Processes;
};

struct Device {
  Config config;
  int64_t ID = 0;
  int64_t ComputerID = 0;
  // Links to the device_type table, although the column and the edge are called type_id and type.
  int64_t TypeID = 0;
  int64_t VendorID = 0;
  std::string Name;
  // From here to Integrated the members are optionals over nullable columns, so an absent value is
  // distinct from 0, an empty string or false.
  std::optional<int64_t> PciClassCode;
  std::optional<int64_t> PciVendorID;
  std::optional<int64_t> PciDeviceID;
  std::optional<int64_t> PciSubsystemVendorID;
  std::optional<int64_t> PciSubsystemID;
  std::optional<int64_t> PciRevisionID;
  std::optional<std::string> UUID;
  std::optional<std::string> Architecture;
  std::optional<int64_t> MemorySize;
  std::optional<bool> Integrated;
  DeviceEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<Device> Update() const;
};

// The column list takes pointers to members, which need the complete Device, so this
// specialization has to follow the struct. It also has to come before the constants in the
// namespace that use it.
template <>
struct Entity<Device> {
  static constexpr std::string_view Name = "Device";
  static constexpr std::string_view Table = "device";
  static constexpr std::array<ColumnDef<Device>, 15> Columns = {{
      {"id", &Device::ID},
      {"computer_id", &Device::ComputerID, kNotNull, "computer"},
      {"type_id", &Device::TypeID, kNotNull, "type"},
      {"vendor_id", &Device::VendorID, kNotNull, "vendor"},
      {"name", &Device::Name},
      {"pci_class_code", &Device::PciClassCode, kNullable},
      {"pci_vendor_id", &Device::PciVendorID, kNullable},
      {"pci_device_id", &Device::PciDeviceID, kNullable},
      {"pci_subsystem_vendor_id", &Device::PciSubsystemVendorID, kNullable},
      {"pci_subsystem_id", &Device::PciSubsystemID, kNullable},
      {"pci_revision_id", &Device::PciRevisionID, kNullable},
      {"uuid", &Device::UUID, kNullable},
      {"architecture", &Device::Architecture, kNullable},
      {"memory_size", &Device::MemorySize, kNullable},
      {"integrated", &Device::Integrated, kNullable},
  }};
  // The first three edges join through a column of this table, device_readings through device_id
  // in device_reading. The processes edge goes through the join table process_device instead, so
  // its fourth item is left default and the join table with its two columns follows. process_id
  // comes before device_id, the same order as in ProcessesPrimaryKey.
  static constexpr std::array<EdgeDef, 5> Edges = {{
      {"computer", EdgeKind::kManyToOne, "computer", "computer_id"},
      {"type", EdgeKind::kManyToOne, "device_type", "type_id"},
      {"vendor", EdgeKind::kManyToOne, "vendor", "vendor_id"},
      {"device_readings", EdgeKind::kOneToMany, "device_reading", "device_id"},
      {"processes",
       EdgeKind::kManyToMany,
       "process",
       {},
       "process_device",
       {"process_id", "device_id"},
       true},
  }};
};

namespace device {
inline constexpr std::string_view Table = Entity<Device>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Device>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Device>(column); }
inline constexpr std::array<std::string_view, 2> ProcessesPrimaryKey = {"process_id", "device_id"};

using P = Predicate<Device>;
inline P ID(int64_t id) { return FieldEQ<Device>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<Device>("id", ids); }
inline P ComputerID(int64_t v) { return FieldEQ<Device>("computer_id", v); }
inline P TypeID(int64_t v) { return FieldEQ<Device>("type_id", v); }
inline P VendorIDIn(const std::vector<int64_t>& vs) { return FieldIn<Device>("vendor_id", vs); }
inline P Name(const std::string& v) { return FieldEQ<Device>("name", v); }
inline P UUID(const std::string& v) { return FieldEQ<Device>("uuid", v); }
template <class... Q>
P HasDeviceReadingsWith(Q... q) {
  return HasEdgeWith<Device, DeviceReading>("device_readings", {q...});
}
}  // namespace device

}  // namespace store
