/*
 * Describes the rows that link a miner version to an algorithm combination, and the conditions for
 * finding them. A query can match on the stored key values directly, or reach across an edge and
 * match on columns of the linked row. Both routes start from the two key columns that
 * Entity<AlgorithmCombinationImplementation> declares.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct AlgorithmCombinationImplementationEdges {
  // Qualified with store:: because the member name would otherwise clash with the type name inside
  // this struct.
  std::shared_ptr<store::MinerVersion> MinerVersion;
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
};

struct AlgorithmCombinationImplementation {
  Config config;
  int64_t ID = 0;
  int64_t MinerVersionID = 0;
  int64_t AlgorithmCombinationID = 0;
  AlgorithmCombinationImplementationEdges Edges;
};

template <>
struct Entity<AlgorithmCombinationImplementation> {
  static constexpr std::string_view Name = "AlgorithmCombinationImplementation";
  static constexpr std::string_view Table = "algorithm_combination_implementation";
  static constexpr std::array<ColumnDef<AlgorithmCombinationImplementation>, 3> Columns = {{
      {"id", &AlgorithmCombinationImplementation::ID},
      {"miner_version_id", &AlgorithmCombinationImplementation::MinerVersionID, kNotNull,
       "miner_version"},
      {"algorithm_combination_id", &AlgorithmCombinationImplementation::AlgorithmCombinationID,
       kNotNull, "algorithm_combination"},
  }};
  // The last string of each edge is a column of this table, so it must match the name given in
  // Columns above.
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"miner_version", EdgeKind::kManyToOne, "miner_version", "miner_version_id"},
      {"algorithm_combination", EdgeKind::kManyToOne, "algorithm_combination",
       "algorithm_combination_id"},
  }};
};

namespace algorithmcombinationimplementation {
inline constexpr std::string_view Table = Entity<AlgorithmCombinationImplementation>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<AlgorithmCombinationImplementation>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<AlgorithmCombinationImplementation>(column);
}

using P = Predicate<AlgorithmCombinationImplementation>;
inline P ID(int64_t id) { return FieldEQ<AlgorithmCombinationImplementation>("id", id); }
// Compares the key held in this row, which is enough when the miner version's id is already known.
inline P MinerVersionID(int64_t v) {
  return FieldEQ<AlgorithmCombinationImplementation>("miner_version_id", v);
}
inline P AlgorithmCombinationID(int64_t v) {
  return FieldEQ<AlgorithmCombinationImplementation>("algorithm_combination_id", v);
}
// Takes conditions on MinerVersion rows, for when the version is known by something other than its
// id. The string must name an entry of Edges.
template <class... Q>
P HasMinerVersionWith(Q... q) {
  return HasEdgeWith<AlgorithmCombinationImplementation, MinerVersion>("miner_version", {q...});
}
// Same pattern across the other edge: the arguments are conditions on AlgorithmCombination, not on
// this record.
template <class... Q>
P HasAlgorithmCombinationWith(Q... q) {
  return HasEdgeWith<AlgorithmCombinationImplementation, AlgorithmCombination>(
      "algorithm_combination", {q...});
}
}  // namespace algorithmcombinationimplementation

}  // namespace store
