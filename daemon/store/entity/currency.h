/*
 * Maps the two-column currency table to a record and offers filters on its id, singly or by list.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct Currency {
  Config config;
  int64_t ID = 0;
  std::string Name;
};

template <>
struct Entity<Currency> {
  static constexpr std::string_view Name = "Currency";
  static constexpr std::string_view Table = "currency";
  static constexpr std::array<ColumnDef<Currency>, 2> Columns = {{
      {"id", &Currency::ID},
      {"name", &Currency::Name},
  }};
  // No edge is declared from this side, so the record has no Edges member; CurrencyRate holds the
  // link through its currency_id.
  static constexpr std::array<EdgeDef, 0> Edges = {};
};

namespace currency {
inline constexpr std::string_view Table = Entity<Currency>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Currency>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Currency>(column); }

using P = Predicate<Currency>;
inline P ID(int64_t id) { return FieldEQ<Currency>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<Currency>("id", ids); }
}  // namespace currency

}  // namespace store
