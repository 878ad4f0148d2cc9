#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/store/core/config.h"
#include "daemon/store/core/errors.h"
#include "daemon/store/core/mutation.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/core/setters.h"

namespace store {

// The rows that link a new row across one many-to-many edge: one row of
// `table` per target id, the new row's id in `owner_column`.
struct LinkPlan {
  std::string_view table;
  std::string_view owner_column;
  std::string_view target_column;
  std::vector<int64_t> ids;
};

// One row to insert: its plain columns in column order, then its foreign
// keys in edge order, the caller's id when one was chosen, and its links.
struct CreatePlan {
  std::string_view table;
  std::optional<int64_t> id;
  std::vector<ColumnValue> columns;
  std::vector<LinkPlan> links;
};

// Inserts the row and returns its id: the caller's, or the one the database
// gave. A row with links is written together with them in one transaction,
// so a failed link leaves neither behind. Errors come back unmapped.
Result<int64_t> RunCreate(sql::Database& db, const CreatePlan& plan);

// "store: missing required field \"<record>.<column>\"", named after the column.
Error MissingRequiredField(std::string_view record, std::string_view column);

namespace internal {
// Rolls `tx` back after `failure`; a rollback that fails too is told after it.
Error RolledBack(sql::Tx& tx, Error failure);
}  // namespace internal

// Inserts one row of R. The named setters come from CreateSetters<R>; the
// builder serves one Save.
template <class R>
class CreateBuilder : public CreateSetters<R, CreateBuilder<R>> {
 public:
  explicit CreateBuilder(Config config) : config_(std::move(config)) {}

  Mutation<R>& mutation() { return mutation_; }
  const Mutation<R>& mutation() const { return mutation_; }

  // The new record as the builder knows it (id, every value set, foreign
  // keys; no related records), or the first missing required column, or the
  // database's refusal. Nothing is written when a required column is missing.
  Result<std::shared_ptr<R>> Save() {
    const auto& columns = Entity<R>::Columns;
    for (size_t i = 1; i < columns.size(); ++i) {
      if (!columns[i].Nullable() && !mutation_.Value(i)) {
        return std::unexpected(MissingRequiredField(Entity<R>::Name, columns[i].name));
      }
    }
    if (!config_.db) return tolvane::Fail("store: no database driver");

    auto record = std::make_shared<R>();
    record->config = config_;
    CreatePlan plan{Entity<R>::Table, mutation_.ID(), {}, {}};
    for (size_t i : kInsertOrder) {
      const std::optional<sql::Value>& value = mutation_.Value(i);
      if (!value) continue;
      auto stored = StoredValue(config_, columns[i], *value);
      if (!stored) return std::unexpected(stored.error());
      plan.columns.push_back({columns[i].name, std::move(*stored)});
      AssignPending(*record, columns[i], *value);
    }
    for (size_t e = 0; e < Entity<R>::Edges.size(); ++e) {
      const std::vector<int64_t>& ids = mutation_.IDs(e);
      if (ids.empty()) continue;
      const EdgeDef& edge = Entity<R>::Edges[e];
      if (edge.kind != EdgeKind::kManyToMany) {
        // Rows on the far side of a one-to-many edge are written by their
        // own builders, which set the foreign key.
        return tolvane::Fail(
            fmt::format("store: a new {} cannot link {}", Entity<R>::Table, edge.name));
      }
      const auto& jc = edge.junction_columns;
      plan.links.push_back(
          {edge.junction, jc[edge.inverse ? 1 : 0], jc[edge.inverse ? 0 : 1], ids});
    }

    auto id = RunCreate(*config_.db, plan);
    if (!id) return std::unexpected(MapConstraint(id.error()));
    record->ID = *id;
    mutation_.SetID(*id);
    mutation_.MarkDone();
    return record;
  }

 private:
  // Columns other than the id as the INSERT names them: plain columns in
  // column order, then foreign keys in the order of their edges.
  static constexpr auto kInsertOrder = [] {
    const auto& columns = Entity<R>::Columns;
    std::array<size_t, Entity<R>::Columns.size() - 1> order{};
    size_t n = 0;
    for (size_t i = 1; i < columns.size(); ++i) {
      if (columns[i].edge.empty()) order[n++] = i;
    }
    for (const EdgeDef& edge : Entity<R>::Edges) {
      for (size_t i = 1; i < columns.size(); ++i) {
        if (!columns[i].edge.empty() && columns[i].edge == edge.name) order[n++] = i;
      }
    }
    // A foreign key whose edge the descriptor does not list still goes in.
    for (size_t i = 1; i < columns.size(); ++i) {
      if (std::find(order.begin(), order.begin() + n, i) == order.begin() + n) order[n++] = i;
    }
    return order;
  }();

  Config config_;
  Mutation<R> mutation_;
};

}  // namespace store
