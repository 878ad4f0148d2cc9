/*
 * Turns a CreatePlan into SQL text with bound arguments and runs it. A plan without links goes out
 * as a single INSERT straight through the pool. One with links runs inside a transaction, where
 * the row must be inserted first, because every link row binds the id that this insert yields.
 * Identifiers are quoted into the text, while values travel only as arguments, in the order of
 * their placeholders.
 */
#include "daemon/store/core/create.h"

namespace store {
namespace {

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// INSERT of the plan's own row. The id is read back only when the database
// chooses it.
Statement InsertStatement(const CreatePlan& plan) {
  Statement s;
  std::string names;
  for (const ColumnValue& c : plan.columns) {
    if (!names.empty()) names += ", ";
    names += sql::QuoteIdent(c.column);
    s.args.push_back(c.value);
  }
  // The id goes last in both the names and the arguments, so each name keeps the position of its
  // placeholder.
  if (plan.id) {
    if (!names.empty()) names += ", ";
    names += sql::QuoteIdent("id");
    s.args.emplace_back(std::in_place_type<int64_t>, *plan.id);
  }
  s.text = "INSERT INTO " + sql::QuoteIdent(plan.table);
  // With neither a column nor an id there is no list to write, so the row is made from the table's
  // defaults alone.
  if (s.args.empty()) {
    s.text += " DEFAULT VALUES";
  } else {
    s.text += " (" + names + ") VALUES (" + Placeholders(s.args.size()) + ")";
  }
  if (!plan.id) s.text += " RETURNING " + sql::QuoteIdent("id");
  return s;
}

Result<int64_t> Insert(sql::Executor& executor, const CreatePlan& plan) {
  Statement s = InsertStatement(plan);
  if (plan.id) {
    auto done = executor.Exec(s.text, s.args);
    if (!done) return std::unexpected(done.error());
    return *plan.id;
  }
  std::optional<int64_t> id;
  Status read = executor.Query(s.text, s.args, [&](const sql::Row& row) -> Status {
    if (row.Count() > 0 && !row.IsNull(0)) id = row.Int64(0);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (!id) return tolvane::Fail("store: insert returned no id");
  return *id;
}

// One INSERT of every link row of `link` for the new row `owner`. A pair
// that exists already is kept as it is.
Statement LinkStatement(const LinkPlan& link, int64_t owner) {
  // Needs at least one id, which CreateBuilder::Save ensures by skipping edges without any. Owner
  // 7 with ids 4 and 9 gives "(?, ?), (?, ?)" bound to 7, 4, 7, 9.
  Statement s;
  s.text = fmt::format("INSERT INTO {} ({}, {}) VALUES ", sql::QuoteIdent(link.table),
                       sql::QuoteIdent(link.owner_column), sql::QuoteIdent(link.target_column));
  for (size_t i = 0; i < link.ids.size(); ++i) {
    s.text += i == 0 ? "(?, ?)" : ", (?, ?)";
    s.args.emplace_back(std::in_place_type<int64_t>, owner);
    s.args.emplace_back(std::in_place_type<int64_t>, link.ids[i]);
  }
  s.text += " ON CONFLICT DO NOTHING";
  return s;
}

}  // namespace

namespace internal {

Error RolledBack(sql::Tx& tx, Error failure) {
  auto undone = tx.Rollback();
  // The first failure stays at the front of the text and as the cause, so a constraint failure is
  // still recognised by its wording after a failed rollback.
  if (!undone) return Error(failure.Message() + ": " + undone.error().Message(), failure);
  return failure;
}

}  // namespace internal

Error MissingRequiredField(std::string_view record, std::string_view column) {
  return NewValidationError(
      column, Error(fmt::format("store: missing required field \"{}.{}\"", record, column)));
}

Result<int64_t> RunCreate(sql::Database& db, const CreatePlan& plan) {
  // A single statement takes effect wholly or not at all, so it needs no transaction.
  if (plan.links.empty()) return Insert(db, plan);

  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto id = Insert(*tx, plan);
  if (!id) return std::unexpected(internal::RolledBack(*tx, id.error()));
  for (const LinkPlan& link : plan.links) {
    Statement s = LinkStatement(link, *id);
    if (auto linked = tx->Exec(s.text, s.args); !linked) {
      Error failure =
          Error::Wrap(fmt::format("add m2m edge for table {}", link.table), linked.error());
      return std::unexpected(internal::RolledBack(*tx, std::move(failure)));
    }
  }
  if (Status committed = tx->Commit(); !committed) return std::unexpected(committed.error());
  return *id;
}

}  // namespace store
