/*
 * Describes the coin table and its link to the coin algorithms that refer to it. The coin
 * namespace gives conditions on id and name, which can also be passed to
 * coinalgorithm::HasCoinWith to select from the other side.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct CoinEdges {
  std::vector<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithms;
};

struct Coin {
  Config config;
  int64_t ID = 0;
  std::string Name;
  CoinEdges Edges;
};

template <>
struct Entity<Coin> {
  static constexpr std::string_view Name = "Coin";
  static constexpr std::string_view Table = "coin";
  static constexpr std::array<ColumnDef<Coin>, 2> Columns = {{
      {"id", &Coin::ID},
      {"name", &Coin::Name},
  }};
  // The key coin_id is a column of coin_algorithm, not of this table: coin 4 reaches the rows
  // whose coin_id is 4.
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"coin_algorithms", EdgeKind::kOneToMany, "coin_algorithm", "coin_id"},
  }};
};

namespace coin {
inline constexpr std::string_view Table = Entity<Coin>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Coin>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Coin>(column); }

using P = Predicate<Coin>;
inline P ID(int64_t id) { return FieldEQ<Coin>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<Coin>("id", ids); }
inline P Name(const std::string& v) { return FieldEQ<Coin>("name", v); }
}  // namespace coin

}  // namespace store
