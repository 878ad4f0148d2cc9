/*
 * Describes the bus table, a plain list of named rows without edges, and offers a condition on the
 * id.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct Bus {
  Config config;
  int64_t ID = 0;
  std::string Name;
};

template <>
struct Entity<Bus> {
  static constexpr std::string_view Name = "Bus";
  static constexpr std::string_view Table = "bus";
  // The array size is written by hand: a new column needs both an entry and a higher count, since
  // surplus entries do not compile.
  static constexpr std::array<ColumnDef<Bus>, 2> Columns = {{
      {"id", &Bus::ID},
      {"name", &Bus::Name},
  }};
  static constexpr std::array<EdgeDef, 0> Edges = {};
};

namespace bus {
inline constexpr std::string_view Table = Entity<Bus>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Bus>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Bus>(column); }

using P = Predicate<Bus>;
inline P ID(int64_t id) { return FieldEQ<Bus>("id", id); }
}  // namespace bus

}  // namespace store
