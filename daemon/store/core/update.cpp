/*
 * Runs the UPDATE statements that an UpdatePlan describes, either for one row by id or for the
 * rows a condition selects. SetList writes the SET text and pushes its arguments in the order of
 * their placeholders, so callers append the WHERE arguments only afterwards. The single-row path
 * reads the row back in the same transaction, while the many-row path is one statement on the
 * database. SessionUpdate::Save turns its predicates and mutation into that second form.
 */
#include "daemon/store/core/update.h"

#include <fmt/core.h>

#include "daemon/store/core/create.h"

namespace store {
namespace {

// The SET list: cleared columns first, then the columns given a value.
std::string SetList(const UpdatePlan& plan, std::vector<sql::Value>& args) {
  std::string out;
  auto add = [&out](std::string_view column, std::string_view value) {
    if (!out.empty()) out += ", ";
    out += sql::QuoteIdent(column) + " = " + std::string(value);
  };
  // NULL is written into the text and takes no argument: clearing a and setting b to 5 gives a =
  // NULL, b = ? with 5 as the only argument.
  for (std::string_view column : plan.clear) add(column, "NULL");
  for (const ColumnValue& c : plan.set) {
    add(c.column, "?");
    args.push_back(c.value);
  }
  return out;
}

}  // namespace

Error MissingUpdateID(std::string_view record) {
  return NewValidationError("id",
                            Error(fmt::format("store: missing \"{}.id\" for update", record)));
}

Status RunUpdateOne(sql::Database& db, const UpdatePlan& plan,
                    std::span<const std::string_view> columns, int64_t id,
                    const ReadBack& read_back) {
  // Built before the transaction begins, so a failure here leaves nothing to roll back.
  Selector select(plan.table);
  std::vector<std::string> names;
  for (std::string_view c : columns) names.push_back(select.C(c));
  select.Select(std::move(names));
  select.Where(sql::QuoteIdent("id") + " = ?", {id});
  auto statement = select.Build();
  if (!statement) return std::unexpected(statement.error());

  // A save that changes nothing only reads: it must not queue for the write
  // lock behind another writer.
  auto tx = db.Begin(plan.Empty() ? sql::TxMode::kRead : sql::TxMode::kWrite);
  if (!tx) return std::unexpected(tx.error());
  if (!plan.Empty()) {
    std::vector<sql::Value> args;
    std::string text = "UPDATE " + sql::QuoteIdent(plan.table) + " SET " + SetList(plan, args) +
                       " WHERE " + sql::QuoteIdent("id") + " = ?";
    // The id placeholder ends the text, so its argument must come after those SetList pushed.
    args.emplace_back(std::in_place_type<int64_t>, id);
    if (auto updated = tx->Exec(text, args); !updated) {
      return std::unexpected(MapConstraint(internal::RolledBack(*tx, updated.error())));
    }
  }
  // An UPDATE that matches no row is not an SQL error, so this read is also what finds that the id
  // does not exist.
  auto found = read_back(*tx, *statement);
  if (!found) return std::unexpected(internal::RolledBack(*tx, found.error()));
  if (!*found) return std::unexpected(internal::RolledBack(*tx, NewNotFoundError(plan.table)));
  if (Status committed = tx->Commit(); !committed) return std::unexpected(committed.error());
  return {};
}

Result<int64_t> RunUpdateMany(sql::Database& db, const UpdatePlan& plan, const Statement& where) {
  // Without columns the text would be UPDATE ... SET with nothing after it, which is not valid
  // SQL.
  if (plan.Empty()) return 0;
  std::vector<sql::Value> args;
  std::string text = "UPDATE " + sql::QuoteIdent(plan.table) + " SET " + SetList(plan, args);
  if (!where.text.empty()) text += " WHERE " + where.text;
  args.insert(args.end(), where.args.begin(), where.args.end());
  auto updated = db.Exec(text, args);
  if (!updated) return std::unexpected(MapConstraint(updated.error()));
  return updated->rows_affected;
}

Result<int64_t> SessionUpdate::Save() {
  if (!config_.db) return tolvane::Fail("store: no database driver");
  Selector rows(Entity<Session>::Table);
  for (const Predicate<Session>& p : mutation_.Predicates()) p(rows);
  auto where = rows.BuildWhere();
  if (!where) return std::unexpected(where.error());
  auto plan = PlanUpdate(config_, mutation_);
  if (!plan) return std::unexpected(plan.error());
  auto changed = RunUpdateMany(*config_.db, *plan, *where);
  if (!changed) return std::unexpected(changed.error());
  // Reached only after the statement succeeded; the failure paths above leave the mutation
  // unmarked.
  mutation_.MarkDone();
  return *changed;
}

}  // namespace store
