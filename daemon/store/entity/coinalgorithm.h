/*
 * Describes the coin_algorithm table, which pairs a coin with an algorithm and can belong to
 * several algorithm combinations. The pair is stored as two key columns here, while membership of
 * combinations is stored in algorithm_combination_element. Conditions can therefore test the row
 * itself or reach across to the coin or the algorithm.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct CoinAlgorithmEdges {
  // The store:: prefix is required where the member shares its type's name, as here and in the
  // next line.
  std::shared_ptr<store::Coin> Coin;
  std::shared_ptr<store::Algorithm> Algorithm;
  std::vector<std::shared_ptr<store::AlgorithmCombination>> AlgorithmCombinations;
};

struct CoinAlgorithm {
  Config config;
  int64_t ID = 0;
  int64_t CoinID = 0;
  int64_t AlgorithmID = 0;
  CoinAlgorithmEdges Edges;
};

template <>
struct Entity<CoinAlgorithm> {
  static constexpr std::string_view Name = "CoinAlgorithm";
  static constexpr std::string_view Table = "coin_algorithm";
  static constexpr std::array<ColumnDef<CoinAlgorithm>, 3> Columns = {{
      {"id", &CoinAlgorithm::ID},
      {"coin_id", &CoinAlgorithm::CoinID, kNotNull, "coin"},
      {"algorithm_id", &CoinAlgorithm::AlgorithmID, kNotNull, "algorithm"},
  }};
  // The many-to-many entry names the same join table and column pair, in the same order, as its
  // counterpart in AlgorithmCombination; only the closing flag differs, true here and false there.
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"coin", EdgeKind::kManyToOne, "coin", "coin_id"},
      {"algorithm", EdgeKind::kManyToOne, "algorithm", "algorithm_id"},
      {"algorithm_combinations",
       EdgeKind::kManyToMany,
       "algorithm_combination",
       {},
       "algorithm_combination_element",
       {"algorithm_combination_id", "coin_algorithm_id"},
       true},
  }};
};

namespace coinalgorithm {
inline constexpr std::string_view Table = Entity<CoinAlgorithm>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<CoinAlgorithm>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<CoinAlgorithm>(column);
}
inline constexpr std::array<std::string_view, 2> AlgorithmCombinationsPrimaryKey = {
    "algorithm_combination_id", "coin_algorithm_id"};

using P = Predicate<CoinAlgorithm>;
inline P ID(int64_t id) { return FieldEQ<CoinAlgorithm>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<CoinAlgorithm>("id", ids); }
// The arguments are conditions on Coin, such as coin::Name, while the result is a condition on
// CoinAlgorithm.
template <class... Q>
P HasCoinWith(Q... q) {
  return HasEdgeWith<CoinAlgorithm, Coin>("coin", {q...});
}
template <class... Q>
P HasAlgorithmWith(Q... q) {
  return HasEdgeWith<CoinAlgorithm, Algorithm>("algorithm", {q...});
}
}  // namespace coinalgorithm

}  // namespace store
