/*
 * Describes the table that holds a profitability figure for a coin algorithm, and lets a loaded
 * row start its own update. The figure is tied to its coin algorithm by a key column, and the
 * namespace's one condition reaches across that link.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct CoinAlgorithmProfitabilityEdges {
  // Qualified because the member has the name of its type.
  std::shared_ptr<store::CoinAlgorithm> CoinAlgorithm;
};

struct CoinAlgorithmProfitability {
  Config config;
  int64_t ID = 0;
  int64_t CoinAlgorithmID = 0;
  double Profitability = 0;
  int64_t UpdatedAt = 0;
  CoinAlgorithmProfitabilityEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<CoinAlgorithmProfitability> Update() const;
};

template <>
struct Entity<CoinAlgorithmProfitability> {
  static constexpr std::string_view Name = "CoinAlgorithmProfitability";
  static constexpr std::string_view Table = "coin_algorithm_profitability";
  // PlanUpdate visits these in order from index 1, so setting both updated_at and profitability
  // yields a SET list with profitability first.
  static constexpr std::array<ColumnDef<CoinAlgorithmProfitability>, 4> Columns = {{
      {"id", &CoinAlgorithmProfitability::ID},
      {"coin_algorithm_id", &CoinAlgorithmProfitability::CoinAlgorithmID, kNotNull,
       "coin_algorithm"},
      {"profitability", &CoinAlgorithmProfitability::Profitability},
      {"updated_at", &CoinAlgorithmProfitability::UpdatedAt},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"coin_algorithm", EdgeKind::kManyToOne, "coin_algorithm", "coin_algorithm_id"},
  }};
};

namespace coinalgorithmprofitability {
inline constexpr std::string_view Table = Entity<CoinAlgorithmProfitability>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<CoinAlgorithmProfitability>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<CoinAlgorithmProfitability>(column);
}

using P = Predicate<CoinAlgorithmProfitability>;
// Conditions can be nested to go further than one edge: passing
// coinalgorithm::HasCoinWith(coin::ID(4)) selects the figures whose coin algorithm belongs to coin
// 4.
template <class... Q>
P HasCoinAlgorithmWith(Q... q) {
  return HasEdgeWith<CoinAlgorithmProfitability, CoinAlgorithm>("coin_algorithm", {q...});
}
}  // namespace coinalgorithmprofitability

}  // namespace store
