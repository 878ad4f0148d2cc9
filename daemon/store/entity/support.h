/*
 * Pairs an algorithm combination implementation with a device family; apart from its own id, a row
 * holds nothing but the two foreign keys. Either side can be filtered in two ways: by id, on a
 * column of this table, or by conditions on the row at the far end of the edge.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct SupportEdges {
  std::shared_ptr<store::AlgorithmCombinationImplementation> AlgorithmCombinationImplementation;
  std::shared_ptr<store::DeviceFamily> DeviceFamily;
};

struct Support {
  Config config;
  int64_t ID = 0;
  int64_t AlgorithmCombinationImplementationID = 0;
  int64_t DeviceFamilyID = 0;
  SupportEdges Edges;
};

template <>
struct Entity<Support> {
  static constexpr std::string_view Name = "Support";
  static constexpr std::string_view Table = "support";
  static constexpr std::array<ColumnDef<Support>, 3> Columns = {{
      {"id", &Support::ID},
      {"algorithm_combination_implementation_id", &Support::AlgorithmCombinationImplementationID,
       kNotNull, "algorithm_combination_implementation"},
      {"device_family_id", &Support::DeviceFamilyID, kNotNull, "device_family"},
  }};
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"algorithm_combination_implementation", EdgeKind::kManyToOne,
       "algorithm_combination_implementation", "algorithm_combination_implementation_id"},
      {"device_family", EdgeKind::kManyToOne, "device_family", "device_family_id"},
  }};
};

namespace support {
inline constexpr std::string_view Table = Entity<Support>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Support>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Support>(column); }

using P = Predicate<Support>;
// Compares the row's own column, so with v = 3 it asks for rows that store 3 there. It suits a
// caller that already has the id.
inline P AlgorithmCombinationImplementationID(int64_t v) {
  return FieldEQ<Support>("algorithm_combination_implementation_id", v);
}
inline P DeviceFamilyID(int64_t v) { return FieldEQ<Support>("device_family_id", v); }
template <class... Q>
P HasAlgorithmCombinationImplementationWith(Q... q) {
  return HasEdgeWith<Support, AlgorithmCombinationImplementation>(
      "algorithm_combination_implementation", {q...});
}
// The arguments must be predicates on DeviceFamily, not on Support; the edge name passed here has
// to match the "device_family" entry in Edges.
template <class... Q>
P HasDeviceFamilyWith(Q... q) {
  return HasEdgeWith<Support, DeviceFamily>("device_family", {q...});
}
}  // namespace support

}  // namespace store
