/*
 * Renders conditions, orderings and edge tests into a Selector, the statement under construction.
 * Each helper adds its SQL text and the matching arguments together, since placeholders bind by
 * position. Order columns are checked against the entity table, and a failed check is recorded on
 * the selector because these helpers return nothing. Edge tests start from the EdgeStep that
 * StepOf derives from a descriptor, then build a sub-select and fold it into the outer statement.
 */
#include "daemon/store/core/predicate.h"

#include <fmt/core.h>

#include <mutex>
#include <unordered_map>

#include "common/text.h"
#include "daemon/store/core/errors.h"
#include "daemon/store/entity/all.h"

namespace store {
namespace {

// Built on the first call and never freed, so it stays usable while other statics are destroyed.
// It keeps pointers to the entries of AllEntities(), which therefore have to live just as long.
const std::unordered_map<std::string_view, const EntityInfo*>& ColumnCheckTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, const EntityInfo*>();
    for (const EntityInfo& e : AllEntities()) (*t)[e.table] = &e;
    return t;
  }();
  return *table;
}

OrderOption MakeOrder(std::initializer_list<std::string_view> columns, std::string_view dir) {
  // The names are copied because the option may run after the caller's list is gone; `dir` stays a
  // view, which is fine for the literals passed here.
  std::vector<std::string> cols(columns.begin(), columns.end());
  return {[cols = std::move(cols), dir](Selector& s) {
    for (const std::string& c : cols) internal::ApplyOrder(s, c, dir);
  }};
}

void AppendPlaceholders(std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
}

}  // namespace

tolvane::Status checkColumn(std::string_view table, std::string_view column) {
  const auto& checks = ColumnCheckTable();
  auto it = checks.find(table);
  if (it == checks.end()) {
    return tolvane::Fail(fmt::format("unknown table {}", tolvane::Quote(table)));
  }
  if (!it->second->ValidColumn(column)) {
    return tolvane::Fail(fmt::format("unknown column {} for table {}", tolvane::Quote(column),
                                     tolvane::Quote(table)));
  }
  return {};
}

OrderOption Asc(std::initializer_list<std::string_view> columns) {
  return MakeOrder(columns, "ASC");
}
OrderOption Desc(std::initializer_list<std::string_view> columns) {
  return MakeOrder(columns, "DESC");
}

// Records which table holds the linking columns: the starting table for many-to-one, the target
// for one-to-many, the junction for many-to-many. Junction columns keep the descriptor's order,
// and `reverse` tells which end the step starts from.
EdgeStep StepOf(std::string_view from_table, const EdgeDef& edge) {
  EdgeStep step{std::string(from_table), std::string(edge.target), edge.kind, false, {}, {}};
  switch (edge.kind) {
    case EdgeKind::kManyToOne:
      step.edge_table = from_table;
      step.edge_columns = {std::string(edge.column)};
      break;
    case EdgeKind::kOneToMany:
      step.reverse = true;
      step.edge_table = edge.target;
      step.edge_columns = {std::string(edge.column)};
      break;
    case EdgeKind::kManyToMany:
      step.reverse = edge.inverse;
      step.edge_table = edge.junction;
      step.edge_columns = {std::string(edge.junction_columns[0]),
                           std::string(edge.junction_columns[1])};
      break;
  }
  return step;
}

namespace internal {

// A NULL value matches no row, since "= NULL" is never true in SQL; ApplyIsNull makes that test.
void ApplyEq(Selector& s, std::string_view column, sql::Value value) {
  std::string& condition = s.NewCondition();
  AppendQualified(condition, s.Table(), column);
  condition += " = ?";
  s.AddWhereArg(std::move(value));
}

void ApplyOrder(Selector& s, std::string_view column, std::string_view dir) {
  if (auto check = checkColumn(s.Table(), column); !check) {
    s.AddError(
        NewValidationError(column, Error("store: " + check.error().Message(), check.error())));
  }
  std::string term;
  term.reserve(s.Table().size() + column.size() + 10);
  AppendQualified(term, s.Table(), column);
  term += ' ';
  term += dir;
  s.OrderBy(term);
}

namespace {

// "<expression> IN (?, ...)", rendered straight into the statement.
template <class Render>
void ApplyInWith(Selector& s, const Render& expression, std::vector<sql::Value> values) {
  // Nothing is a member of an empty list, so the condition becomes false and binds no argument.
  // Three values give "IN (?, ?, ?)".
  if (values.empty()) {
    s.Where("FALSE");
    return;
  }
  std::string& condition = s.NewCondition();
  expression(condition);
  condition += " IN (";
  AppendPlaceholders(condition, values.size());
  condition += ')';
  s.AddWhereArgs(std::move(values));
}

}  // namespace

void ApplyIn(Selector& s, std::string_view column, std::vector<sql::Value> values) {
  ApplyInWith(
      s, [&](std::string& out) { AppendQualified(out, s.Table(), column); }, std::move(values));
}

// The expression enters the statement unquoted, so it must be SQL built by the program and hold no
// placeholder of its own: only `values` are bound.
void ApplyInExpression(Selector& s, const std::string& expression, std::vector<sql::Value> values) {
  ApplyInWith(
      s, [&](std::string& out) { out += expression; }, std::move(values));
}

void ApplyIsNull(Selector& s, std::string_view column) {
  std::string& condition = s.NewCondition();
  AppendQualified(condition, s.Table(), column);
  condition += " IS NULL";
}

// Keeps the rows of `s` that have at least one related row meeting the conditions `inner` adds.
// With no conditions added, it tests only that a neighbour exists.
void ApplyHasNeighbors(Selector& s, const EdgeStep& step,
                       const std::function<void(Selector&)>& inner) {
  // The sub-select qualifies columns by the related table, so that the
  // inner conditions read the related rows' own columns.
  Selector t(step.to_table);
  std::string condition;
  switch (step.kind) {
    case EdgeKind::kManyToOne:
      t.Select({t.C("id")});
      // Ties the sub-select to the current outer row. Without it, EXISTS would hold for every
      // outer row as soon as one related row matched.
      t.Where(t.C("id") + " = " + s.C(step.edge_columns[0]));
      condition = "EXISTS";
      break;
    case EdgeKind::kOneToMany:
      t.Select({t.C(step.edge_columns[0])});
      t.Where(t.C(step.edge_columns[0]) + " = " + s.C("id"));
      condition = "EXISTS";
      break;
    case EdgeKind::kManyToMany: {
      // `near` holds ids of the outer table and `far` those of the related one. A forward step
      // takes columns 0 and 1, a reverse step 1 and 0, the same choice Save makes when it writes
      // links.
      const std::string& near = step.edge_columns[step.reverse ? 1 : 0];
      const std::string& far = step.edge_columns[step.reverse ? 0 : 1];
      t.From(step.edge_table);
      t.Select({Qualified(step.edge_table, near)});
      t.Join("JOIN " + sql::QuoteIdent(step.to_table) + " ON " + Qualified(step.edge_table, far) +
             " = " + t.C("id"));
      // This sub-select does not refer to the outer row: it lists the near ids of all matching
      // links, and the outer id is looked up among them.
      condition = s.C("id") + " IN";
      break;
    }
  }
  inner(t);
  auto built = t.Build();
  if (!built) {
    s.AddError(built.error());
    return;
  }
  // The arguments move along with the text, so the inner placeholders keep their values at the
  // right place among the outer ones.
  s.Where(condition + " (" + built->text + ")", std::move(built->args));
}

}  // namespace internal
}  // namespace store
