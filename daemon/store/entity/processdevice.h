/*
 * Ties a row of "process_device" to a struct: the link between one process and one device,
 * together with clock, power and fan settings for that pair. The "devices" edge of Process uses
 * this same table as its join table, but it leads to Device rows, so code that needs the settings
 * has to load ProcessDevice instead. Rows can be filtered by conditions on either end of the link.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct ProcessDeviceEdges {
  std::shared_ptr<store::Process> Process;
  std::shared_ptr<store::Device> Device;
};

struct ProcessDevice {
  Config config;
  int64_t ID = 0;
  int64_t ProcessID = 0;
  int64_t DeviceID = 0;
  // The settings are optional so that an unset one differs from an explicit 0, such as a clock
  // offset of 0; their columns are marked kNullable to match.
  std::optional<int64_t> CoreClockLocked;
  std::optional<int64_t> MemoryClockLocked;
  std::optional<int64_t> CoreClockVfOffset;
  std::optional<int64_t> MemoryClockVfOffset;
  std::optional<int64_t> PowerLimit;
  std::optional<int64_t> FanSpeed;
  ProcessDeviceEdges Edges;
};

template <>
struct Entity<ProcessDevice> {
  static constexpr std::string_view Name = "ProcessDevice";
  static constexpr std::string_view Table = "process_device";
  static constexpr std::array<ColumnDef<ProcessDevice>, 9> Columns = {{
      {"id", &ProcessDevice::ID},
      {"process_id", &ProcessDevice::ProcessID, kNotNull, "process"},
      {"device_id", &ProcessDevice::DeviceID, kNotNull, "device"},
      {"core_clock_locked", &ProcessDevice::CoreClockLocked, kNullable},
      {"memory_clock_locked", &ProcessDevice::MemoryClockLocked, kNullable},
      {"core_clock_vf_offset", &ProcessDevice::CoreClockVfOffset, kNullable},
      {"memory_clock_vf_offset", &ProcessDevice::MemoryClockVfOffset, kNullable},
      {"power_limit", &ProcessDevice::PowerLimit, kNullable},
      {"fan_speed", &ProcessDevice::FanSpeed, kNullable},
  }};
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"process", EdgeKind::kManyToOne, "process", "process_id"},
      {"device", EdgeKind::kManyToOne, "device", "device_id"},
  }};
};

namespace processdevice {
inline constexpr std::string_view Table = Entity<ProcessDevice>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<ProcessDevice>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<ProcessDevice>(column);
}

using P = Predicate<ProcessDevice>;
// Takes conditions on the process at the other end: HasProcessWith(process::DeadAtIsNil()) asks
// for rows whose process has a NULL dead_at.
template <class... Q>
P HasProcessWith(Q... q) {
  return HasEdgeWith<ProcessDevice, Process>("process", {q...});
}
template <class... Q>
P HasDeviceWith(Q... q) {
  return HasEdgeWith<ProcessDevice, Device>("device", {q...});
}
}  // namespace processdevice

}  // namespace store
