/*
 * Describes the algorithm_combination table, whose rows hold nothing but an id and get their
 * meaning from the rows that refer to them. Entity<AlgorithmCombination> lists those relations as
 * edges, and the Edges member has a place for the related records of each one. The namespace below
 * adds the names and id conditions that queries use.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct AlgorithmCombinationEdges {
  std::vector<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithms;
  // Holds implementation rows, not records of the separate Support type.
  std::vector<std::shared_ptr<store::AlgorithmCombinationImplementation>> Support;
  std::vector<std::shared_ptr<store::Process>> Processes;
  std::vector<std::shared_ptr<store::AlgorithmCombinationElement>> AlgorithmCombinationElements;
};

struct AlgorithmCombination {
  Config config;
  int64_t ID = 0;
  AlgorithmCombinationEdges Edges;

  // The AlgorithmCombinationElement rows reached across "algorithm_combination_elements" (a new
  // query).
  QueryBuilder<AlgorithmCombinationElement> QueryAlgorithmCombinationElements() const;
  // The CoinAlgorithm rows reached across "coin_algorithms" (a new query).
  QueryBuilder<CoinAlgorithm> QueryCoinAlgorithms() const;
};

template <>
struct Entity<AlgorithmCombination> {
  static constexpr std::string_view Name = "AlgorithmCombination";
  static constexpr std::string_view Table = "algorithm_combination";
  // With id as the only column, PlanUpdate has nothing to visit and returns an empty plan.
  static constexpr std::array<ColumnDef<AlgorithmCombination>, 1> Columns = {{
      {"id", &AlgorithmCombination::ID},
  }};
  // No key is stored on this side. Combination 7 reaches its processes through
  // process.algorithm_combination_id = 7, and its coin algorithms through the
  // algorithm_combination_element rows that carry 7.
  static constexpr std::array<EdgeDef, 4> Edges = {{
      {"coin_algorithms",
       EdgeKind::kManyToMany,
       "coin_algorithm",
       {},
       "algorithm_combination_element",
       {"algorithm_combination_id", "coin_algorithm_id"},
       false},
      {"support", EdgeKind::kOneToMany, "algorithm_combination_implementation",
       "algorithm_combination_id"},
      {"processes", EdgeKind::kOneToMany, "process", "algorithm_combination_id"},
      {"algorithm_combination_elements", EdgeKind::kOneToMany, "algorithm_combination_element",
       "algorithm_combination_id"},
  }};
};

namespace algorithmcombination {
inline constexpr std::string_view Table = Entity<AlgorithmCombination>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<AlgorithmCombination>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<AlgorithmCombination>(column);
}
// Repeats the join columns of the coin_algorithms edge in the same order; change both together.
inline constexpr std::array<std::string_view, 2> CoinAlgorithmsPrimaryKey = {
    "algorithm_combination_id", "coin_algorithm_id"};

using P = Predicate<AlgorithmCombination>;
inline P ID(int64_t id) { return FieldEQ<AlgorithmCombination>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<AlgorithmCombination>("id", ids); }
}  // namespace algorithmcombination

}  // namespace store
