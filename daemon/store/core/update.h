#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/store/core/config.h"
#include "daemon/store/core/errors.h"
#include "daemon/store/core/mutation.h"
#include "daemon/store/core/rows.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/core/select.h"
#include "daemon/store/core/setters.h"

namespace store {

// The change an update makes: columns written as NULL and columns given a
// value, each list in column order.
struct UpdatePlan {
  std::string_view table;
  std::vector<std::string_view> clear;
  std::vector<ColumnValue> set;

  bool Empty() const { return clear.empty() && set.empty(); }
};

// The plan of a mutation's pending values and clears; a sealed column's
// value is sealed here.
template <class R>
Result<UpdatePlan> PlanUpdate(const Config& config, const Mutation<R>& mutation) {
  const auto& columns = Entity<R>::Columns;
  UpdatePlan plan{Entity<R>::Table, {}, {}};
  for (size_t i = 1; i < columns.size(); ++i) {
    if (mutation.Cleared(i)) {
      plan.clear.push_back(columns[i].name);
    } else if (const std::optional<sql::Value>& value = mutation.Value(i)) {
      auto stored = StoredValue(config, columns[i], *value);
      if (!stored) return std::unexpected(stored.error());
      plan.set.push_back({columns[i].name, std::move(*stored)});
    }
  }
  return plan;
}

// Reads the changed row back with the given SELECT inside the update's
// transaction; false when there is no such row.
using ReadBack = std::function<Result<bool>(sql::Executor&, const Statement&)>;

// In one transaction: the UPDATE of row `id` (only when the plan changes
// something; otherwise the transaction only reads and takes no write lock),
// the SELECT of `columns` of that row through `read_back`, and COMMIT. No
// row is the table's NotFoundError; a unique or foreign-key failure a
// ConstraintError; any failure rolls everything back.
Status RunUpdateOne(sql::Database& db, const UpdatePlan& plan,
                    std::span<const std::string_view> columns, int64_t id,
                    const ReadBack& read_back);

// One UPDATE of every row `where` selects (every row for empty conditions),
// outside any transaction; the number of rows changed. A plan that changes
// nothing sends nothing and changes no row.
Result<int64_t> RunUpdateMany(sql::Database& db, const UpdatePlan& plan, const Statement& where);

// "store: missing \"<record>.id\" for update", named "id".
Error MissingUpdateID(std::string_view record);

// Changes one row of R, named by its id, and returns it as stored
// afterwards. The named setters come from UpdateSetters<R>.
template <class R>
class UpdateOneBuilder : public UpdateSetters<R, UpdateOneBuilder<R>> {
 public:
  UpdateOneBuilder(Config config, std::optional<int64_t> id) : config_(std::move(config)) {
    if (id) mutation_.SetID(*id);
  }

  Mutation<R>& mutation() { return mutation_; }
  const Mutation<R>& mutation() const { return mutation_; }

  // A fresh record of the row as stored after the change, carrying the
  // configuration, with no related records.
  Result<std::shared_ptr<R>> Save() {
    std::optional<int64_t> id = mutation_.ID();
    if (!id) return std::unexpected(MissingUpdateID(Entity<R>::Name));
    if (!config_.db) return tolvane::Fail("store: no database driver");
    auto plan = PlanUpdate(config_, mutation_);
    if (!plan) return std::unexpected(plan.error());
    std::shared_ptr<R> record;
    Status saved =
        RunUpdateOne(*config_.db, *plan, kColumnNames<R>, *id,
                     [&](sql::Executor& executor, const Statement& select) -> Result<bool> {
                       auto rows = ReadRecords<R>(config_, executor, select.text, select.args,
                                                  "failed scanning rows");
                       if (!rows) return std::unexpected(rows.error());
                       if (rows->empty()) return false;
                       record = rows->front();
                       return true;
                     });
    if (!saved) return std::unexpected(saved.error());
    mutation_.MarkDone();
    return record;
  }

 private:
  Config config_;
  Mutation<R> mutation_;
};

// Changes every session row that all its conditions match, in one
// statement; ends the active sessions at logout.
class SessionUpdate : public UpdateSetters<Session, SessionUpdate> {
 public:
  explicit SessionUpdate(Config config) : config_(std::move(config)) {}

  // ANDs session conditions after those already given.
  template <class... P>
  SessionUpdate& Where(P... predicates) {
    (mutation_.Where(Predicate<Session>(std::move(predicates))), ...);
    return *this;
  }

  Mutation<Session>& mutation() { return mutation_; }
  const Mutation<Session>& mutation() const { return mutation_; }

  // The number of rows changed; 0, without a statement, when nothing is set
  // or cleared.
  Result<int64_t> Save();

 private:
  Config config_;
  Mutation<Session> mutation_;
};

}  // namespace store
