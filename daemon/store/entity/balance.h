/*
 * Describes the balance table, which holds a total and a withdrawable amount for a user, and lets
 * a loaded row start its own update. The balance namespace offers a condition on the owning user's
 * id.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct BalanceEdges {
  // The prefix keeps the type distinct from the member of the same name.
  std::shared_ptr<store::User> User;
};

struct Balance {
  Config config;
  int64_t ID = 0;
  int64_t UserID = 0;
  double Total = 0;
  double Withdrawable = 0;
  // An ordinary column to PlanUpdate, which writes it only if the mutation holds a value or a
  // clear for it.
  int64_t UpdatedAt = 0;
  BalanceEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<Balance> Update() const;
};

template <>
struct Entity<Balance> {
  static constexpr std::string_view Name = "Balance";
  static constexpr std::string_view Table = "balance";
  static constexpr std::array<ColumnDef<Balance>, 5> Columns = {{
      {"id", &Balance::ID},
      {"user_id", &Balance::UserID, kNotNull, "user"},
      {"total", &Balance::Total},
      {"withdrawable", &Balance::Withdrawable},
      {"updated_at", &Balance::UpdatedAt},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"user", EdgeKind::kManyToOne, "user", "user_id"},
  }};
};

namespace balance {
inline constexpr std::string_view Table = Entity<Balance>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Balance>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Balance>(column); }

using P = Predicate<Balance>;
inline P UserID(int64_t v) { return FieldEQ<Balance>("user_id", v); }
}  // namespace balance

}  // namespace store
