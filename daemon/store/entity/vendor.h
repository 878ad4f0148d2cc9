/*
 * Ties the id and name of a "vendor" row to a struct and finds vendors by one id or by several.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct Vendor {
  Config config;
  int64_t ID = 0;
  std::string Name;
};

template <>
struct Entity<Vendor> {
  static constexpr std::string_view Name = "Vendor";
  static constexpr std::string_view Table = "vendor";
  static constexpr std::array<ColumnDef<Vendor>, 2> Columns = {{
      {"id", &Vendor::ID},
      {"name", &Vendor::Name},
  }};
  // The zero-length array gives Entity<Vendor> the same members as the other entities, so a loop
  // over Edges compiles and simply does nothing.
  static constexpr std::array<EdgeDef, 0> Edges = {};
};

namespace vendor {
inline constexpr std::string_view Table = Entity<Vendor>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Vendor>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Vendor>(column); }

using P = Predicate<Vendor>;
inline P ID(int64_t id) { return FieldEQ<Vendor>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<Vendor>("id", ids); }
}  // namespace vendor

}  // namespace store
