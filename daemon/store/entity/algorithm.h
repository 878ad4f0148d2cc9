/*
 * Describes the algorithm table as a record type and offers conditions on its id.
 * Entity<Algorithm> ties column names to members, and the algorithm namespace takes its table and
 * column names from there.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct Algorithm {
  Config config;
  int64_t ID = 0;
  std::string Name;
};

template <>
struct Entity<Algorithm> {
  static constexpr std::string_view Name = "Algorithm";
  static constexpr std::string_view Table = "algorithm";
  // The id stays first because PlanUpdate starts at index 1 and so leaves the first column
  // unwritten.
  static constexpr std::array<ColumnDef<Algorithm>, 2> Columns = {{
      {"id", &Algorithm::ID},
      {"name", &Algorithm::Name},
  }};
  static constexpr std::array<EdgeDef, 0> Edges = {};
};

namespace algorithm {
inline constexpr std::string_view Table = Entity<Algorithm>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Algorithm>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<Algorithm>(column);
}

using P = Predicate<Algorithm>;
inline P ID(int64_t id) { return FieldEQ<Algorithm>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<Algorithm>("id", ids); }
}  // namespace algorithm

}  // namespace store
