/*
 * Maps the currency_rate table, where a row ties a rate to one currency. CurrencyID holds the
 * stored link, Edges.Currency the linked record, and HasCurrencyWith filters rates by properties
 * of that currency.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

// The pointer starts out null, so test it before use; CurrencyID is a separate member and nothing
// here keeps the two in step.
struct CurrencyRateEdges {
  std::shared_ptr<store::Currency> Currency;
};

struct CurrencyRate {
  Config config;
  int64_t ID = 0;
  int64_t CurrencyID = 0;
  double Rate = 0;
  int64_t UpdatedAt = 0;
  CurrencyRateEdges Edges;
};

template <>
struct Entity<CurrencyRate> {
  static constexpr std::string_view Name = "CurrencyRate";
  static constexpr std::string_view Table = "currency_rate";
  static constexpr std::array<ColumnDef<CurrencyRate>, 4> Columns = {{
      {"id", &CurrencyRate::ID},
      {"currency_id", &CurrencyRate::CurrencyID, kNotNull, "currency"},
      {"rate", &CurrencyRate::Rate},
      {"updated_at", &CurrencyRate::UpdatedAt},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"currency", EdgeKind::kManyToOne, "currency", "currency_id"},
  }};
};

namespace currencyrate {
inline constexpr std::string_view Table = Entity<CurrencyRate>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<CurrencyRate>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<CurrencyRate>(column);
}

using P = Predicate<CurrencyRate>;
// Takes Currency predicates, so rates for currencies 1 and 2 can be requested with
// currency::IDIn({1, 2}).
template <class... Q>
P HasCurrencyWith(Q... q) {
  return HasEdgeWith<CurrencyRate, Currency>("currency", {q...});
}
}  // namespace currencyrate

}  // namespace store
