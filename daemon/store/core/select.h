#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/store/sql/sqlite.h"

namespace store {

// `table`.`column`, both quoted.
std::string Qualified(std::string_view table, std::string_view column);
// Appends Qualified(table, column) to `out`.
void AppendQualified(std::string& out, std::string_view table, std::string_view column);

// A statement ready to run: its text and its bound values, in text order.
struct Statement {
  std::string text;
  std::vector<sql::Value> args;
};

// Builds one SELECT for SQLite, in the clause order SELECT [DISTINCT]
// columns FROM table joins WHERE ... ORDER BY ... LIMIT n. Every identifier
// is quoted and every value is a bound parameter. Errors met while building
// are kept, and a selector that has any is never turned into a statement.
class Selector {
 public:
  explicit Selector(std::string_view table);

  // The table whose columns predicates and orderings name.
  const std::string& Table() const { return table_; }
  // Reads FROM another table than Table() (which a join then brings in).
  Selector& From(std::string_view table);
  // `table`.`column` of this selector's table.
  std::string C(std::string_view column) const;

  // Replaces the select list (each entry already rendered; an entry may
  // hold several columns joined by ", ").
  Selector& Select(std::vector<std::string> columns);
  // Replaces the select list by a rendered one that outlives the selector
  // (a record type's column list, built once), without copying it.
  Selector& SelectFixed(std::string_view list);
  // Puts one more rendered column before the others.
  Selector& PrependColumn(std::string column);
  // Appends a rendered JOIN clause with its values.
  Selector& Join(std::string clause, std::vector<sql::Value> args = {});
  // ANDs a rendered condition after those already present.
  Selector& Where(std::string_view condition, std::vector<sql::Value> args = {});
  // Starts one more ANDed condition and returns the text to render it into,
  // so that a condition needs no text of its own; its values follow through
  // AddWhereArg, in text order.
  std::string& NewCondition();
  void AddWhereArg(sql::Value value) { where_args_.push_back(std::move(value)); }
  void AddWhereArgs(std::vector<sql::Value> values);
  Selector& OrderBy(std::string_view term);
  Selector& Limit(int64_t n);
  Selector& Distinct(bool on);
  Selector& AddError(tolvane::Error error);

  // The statement, or one plain error whose text is the recorded errors'
  // texts joined by "; ".
  tolvane::Result<Statement> Build() const&;
  // The same, taking the values over instead of copying them.
  tolvane::Result<Statement> Build() &&;
  // The WHERE conditions alone, ANDed, with their values (empty text when
  // there are none), for a statement other than a SELECT over the same rows;
  // fails as Build does, and when the conditions need a join.
  tolvane::Result<Statement> BuildWhere() const;

 private:
  std::string table_;
  std::string from_;
  std::vector<std::string> columns_;
  std::string_view fixed_columns_;  // when set, the whole select list
  // The clauses as they will read: joins each with a leading space,
  // conditions joined by " AND ", terms by ", ".
  std::string joins_;
  std::vector<sql::Value> join_args_;
  std::string where_;
  std::vector<sql::Value> where_args_;
  std::string order_;
  std::optional<int64_t> limit_;
  bool distinct_ = false;
  std::vector<tolvane::Error> errors_;

  tolvane::Result<Statement> Render(std::vector<sql::Value> args) const;
};

}  // namespace store
