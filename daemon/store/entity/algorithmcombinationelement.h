/*
 * Describes the rows that join an algorithm combination to a coin algorithm, each with an order
 * value. The same table serves as the join table of the many-to-many edges between those two
 * types, and is also a record type of its own so that the order column can be read.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct AlgorithmCombinationElementEdges {
  // The store:: prefix is needed because the member has the same name as its type.
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
  std::shared_ptr<store::CoinAlgorithm> CoinAlgorithm;
};

struct AlgorithmCombinationElement {
  Config config;
  int64_t ID = 0;
  int64_t AlgorithmCombinationID = 0;
  int64_t CoinAlgorithmID = 0;
  // ORDER is an SQL keyword, so the column name must be quoted in statement text, as SetList does
  // through QuoteIdent.
  int64_t Order = 0;
  AlgorithmCombinationElementEdges Edges;
};

template <>
struct Entity<AlgorithmCombinationElement> {
  static constexpr std::string_view Name = "AlgorithmCombinationElement";
  static constexpr std::string_view Table = "algorithm_combination_element";
  static constexpr std::array<ColumnDef<AlgorithmCombinationElement>, 4> Columns = {{
      {"id", &AlgorithmCombinationElement::ID},
      {"algorithm_combination_id", &AlgorithmCombinationElement::AlgorithmCombinationID, kNotNull,
       "algorithm_combination"},
      {"coin_algorithm_id", &AlgorithmCombinationElement::CoinAlgorithmID, kNotNull,
       "coin_algorithm"},
      {"order", &AlgorithmCombinationElement::Order},
  }};
  // Both edges use key columns of this row: an element with coin_algorithm_id 12 leads to
  // coin_algorithm row 12.
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"algorithm_combination", EdgeKind::kManyToOne, "algorithm_combination",
       "algorithm_combination_id"},
      {"coin_algorithm", EdgeKind::kManyToOne, "coin_algorithm", "coin_algorithm_id"},
  }};
};

namespace algorithmcombinationelement {
inline constexpr std::string_view Table = Entity<AlgorithmCombinationElement>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<AlgorithmCombinationElement>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<AlgorithmCombinationElement>(column);
}

}  // namespace algorithmcombinationelement

}  // namespace store
