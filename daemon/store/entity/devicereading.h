/*
 * Maps one device's measurements within one reading: temperatures, power, clocks and fan speed,
 * plus a bus and an address. Three required keys tie the row to its reading, device and bus, while
 * the measurements may be missing one by one. The filters select rows by reading, by bus and
 * address, or by properties of the linked device.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct DeviceReadingEdges {
  std::shared_ptr<store::Reading> Reading;
  std::shared_ptr<store::Device> Device;
  std::shared_ptr<store::Bus> Bus;
};

struct DeviceReading {
  Config config;
  int64_t ID = 0;
  int64_t ReadingID = 0;
  int64_t DeviceID = 0;
  int64_t BusID = 0;
  // A plain integer that starts at 0, so an address that was not assigned looks the same as
  // address 0.
  int64_t Address = 0;
  // Each of the six measurements is optional on its own: a row may have a PowerUsage and no
  // MemoryTemperature, and a measured 0 remains distinct from none.
  std::optional<int64_t> CoreTemperature;
  std::optional<int64_t> MemoryTemperature;
  std::optional<int64_t> PowerUsage;
  std::optional<int64_t> CoreClock;
  std::optional<int64_t> MemoryClock;
  std::optional<int64_t> FanSpeed;
  DeviceReadingEdges Edges;
};

template <>
struct Entity<DeviceReading> {
  static constexpr std::string_view Name = "DeviceReading";
  static constexpr std::string_view Table = "device_reading";
  static constexpr std::array<ColumnDef<DeviceReading>, 11> Columns = {{
      {"id", &DeviceReading::ID},
      {"reading_id", &DeviceReading::ReadingID, kNotNull, "reading"},
      {"device_id", &DeviceReading::DeviceID, kNotNull, "device"},
      {"bus_id", &DeviceReading::BusID, kNotNull, "bus"},
      {"address", &DeviceReading::Address},
      {"core_temperature", &DeviceReading::CoreTemperature, kNullable},
      {"memory_temperature", &DeviceReading::MemoryTemperature, kNullable},
      {"power_usage", &DeviceReading::PowerUsage, kNullable},
      {"core_clock", &DeviceReading::CoreClock, kNullable},
      {"memory_clock", &DeviceReading::MemoryClock, kNullable},
      {"fan_speed", &DeviceReading::FanSpeed, kNullable},
  }};
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"reading", EdgeKind::kManyToOne, "reading", "reading_id"},
      {"device", EdgeKind::kManyToOne, "device", "device_id"},
      {"bus", EdgeKind::kManyToOne, "bus", "bus_id"},
  }};
};

namespace devicereading {
inline constexpr std::string_view Table = Entity<DeviceReading>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<DeviceReading>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<DeviceReading>(column);
}

using P = Predicate<DeviceReading>;
inline P ReadingID(int64_t v) { return FieldEQ<DeviceReading>("reading_id", v); }
// A bus predicate alone matches the rows for all addresses on that bus; add Address to narrow it.
inline P BusID(int64_t v) { return FieldEQ<DeviceReading>("bus_id", v); }
inline P Address(int64_t v) { return FieldEQ<DeviceReading>("address", v); }
// The edge text "device" and the type Device have to describe the same relation, since the
// predicates passed in are written for Device.
template <class... Q>
P HasDeviceWith(Q... q) {
  return HasEdgeWith<DeviceReading, Device>("device", {q...});
}
}  // namespace devicereading

}  // namespace store
