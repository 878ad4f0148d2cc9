/*
 * Collects the parts of a SELECT as rendered text with bound values beside it, and joins them into
 * one Statement. The chained methods only append or replace state; Build checks the recorded
 * errors and Render writes the clauses in SQL order, whatever the order of the calls. Join values
 * and condition values are kept apart so they can be put in placeholder order at the end.
 */
#include "daemon/store/core/select.h"

#include <charconv>
#include <iterator>

namespace store {

Selector::Selector(std::string_view table) : table_(table), from_(table) {}

Selector& Selector::From(std::string_view table) {
  from_ = table;
  return *this;
}

void AppendQualified(std::string& out, std::string_view table, std::string_view column) {
  sql::AppendQuotedIdent(out, table);
  out.push_back('.');
  sql::AppendQuotedIdent(out, column);
}

std::string Qualified(std::string_view table, std::string_view column) {
  std::string out;
  // Room for the " = ?" or " ASC" most callers append.
  out.reserve(table.size() + column.size() + 16);
  AppendQualified(out, table, column);
  return out;
}

// Uses table_, so a later From does not change what this names.
std::string Selector::C(std::string_view column) const { return Qualified(table_, column); }

Selector& Selector::Select(std::vector<std::string> columns) {
  columns_ = std::move(columns);
  // Render prefers the fixed list, so it has to be emptied for the new columns to show.
  fixed_columns_ = {};
  return *this;
}

Selector& Selector::SelectFixed(std::string_view list) {
  columns_.clear();
  // Kept as a view, so the text behind it must stay alive until the statement is built.
  fixed_columns_ = list;
  return *this;
}

// With the fixed list "a, b", prepending "x" leaves one entry, "x, a, b". With no list at all, "x"
// becomes the whole list and the default "*" no longer applies.
Selector& Selector::PrependColumn(std::string column) {
  if (!fixed_columns_.empty()) {
    // One entry may hold several columns: the new one leads the fixed list.
    column += ", ";
    column += fixed_columns_;
    fixed_columns_ = {};
    columns_.assign(1, std::move(column));
    return *this;
  }
  columns_.insert(columns_.begin(), std::move(column));
  return *this;
}

// The clause and its values must be added together, with the values in the order of the clause's
// placeholders.
Selector& Selector::Join(std::string clause, std::vector<sql::Value> args) {
  joins_ += ' ';
  joins_ += clause;
  join_args_.insert(join_args_.end(), std::make_move_iterator(args.begin()),
                    std::make_move_iterator(args.end()));
  return *this;
}

std::string& Selector::NewCondition() {
  if (where_.empty()) {
    // Enough for the usual one or two conditions, so they grow it once.
    where_.reserve(128);
  } else {
    // No parentheses are added, so a condition containing OR has to bring its own.
    where_ += " AND ";
  }
  return where_;
}

void Selector::AddWhereArgs(std::vector<sql::Value> values) {
  // The first batch is taken over whole, which saves moving it value by value.
  if (where_args_.empty()) {
    where_args_ = std::move(values);
    return;
  }
  where_args_.insert(where_args_.end(), std::make_move_iterator(values.begin()),
                     std::make_move_iterator(values.end()));
}

Selector& Selector::Where(std::string_view condition, std::vector<sql::Value> args) {
  NewCondition() += condition;
  AddWhereArgs(std::move(args));
  return *this;
}

Selector& Selector::OrderBy(std::string_view term) {
  if (!order_.empty()) order_ += ", ";
  order_ += term;
  return *this;
}

Selector& Selector::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

Selector& Selector::Distinct(bool on) {
  distinct_ = on;
  return *this;
}

Selector& Selector::AddError(tolvane::Error error) {
  errors_.push_back(std::move(error));
  return *this;
}

tolvane::Result<Statement> Selector::Build() const& {
  std::vector<sql::Value> args;
  args.reserve(join_args_.size() + where_args_.size());
  // JOIN stands before WHERE in the text, so its values must come first to meet their own
  // placeholders.
  args = join_args_;
  args.insert(args.end(), where_args_.begin(), where_args_.end());
  return Render(std::move(args));
}

// Leaves the selector's values moved from, so it should not be built again.
tolvane::Result<Statement> Selector::Build() && {
  if (join_args_.empty()) return Render(std::move(where_args_));
  std::vector<sql::Value> args = std::move(join_args_);
  args.insert(args.end(), std::make_move_iterator(where_args_.begin()),
              std::make_move_iterator(where_args_.end()));
  return Render(std::move(args));
}

tolvane::Result<Statement> Selector::Render(std::vector<sql::Value> args) const {
  // Errors win over everything else: no text is rendered once one is recorded.
  if (!errors_.empty()) {
    std::string text;
    for (const auto& e : errors_) {
      if (!text.empty()) text += "; ";
      text += e.Message();
    }
    return tolvane::Fail(std::move(text));
  }
  Statement s;
  // An estimate that spares regrowth; a longer text still fits, as the string grows.
  size_t length =
      64 + from_.size() + fixed_columns_.size() + joins_.size() + where_.size() + order_.size();
  for (const std::string& c : columns_) length += c.size() + 2;
  s.text.reserve(length);
  s.text = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  if (!fixed_columns_.empty()) {
    s.text += fixed_columns_;
  } else if (columns_.empty()) {
    s.text += "*";
  } else {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) s.text += ", ";
      s.text += columns_[i];
    }
  }
  s.text += " FROM ";
  sql::AppendQuotedIdent(s.text, from_);
  s.text += joins_;
  if (!where_.empty()) {
    s.text += " WHERE ";
    s.text += where_;
  }
  if (!order_.empty()) {
    s.text += " ORDER BY ";
    s.text += order_;
  }
  if (limit_) {
    // An int64 needs at most 20 characters, sign included, so the conversion cannot run out of
    // room.
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), *limit_).ptr;
    s.text += " LIMIT ";
    s.text.append(digits, end);
  }
  s.args = std::move(args);
  return s;
}

tolvane::Result<Statement> Selector::BuildWhere() const {
  // Built just for its error check; the statement itself is dropped.
  if (auto built = Build(); !built) return std::unexpected(built.error());
  if (!joins_.empty()) {
    return tolvane::Fail("store: conditions that join another table cannot filter an update");
  }
  return Statement{where_, where_args_};
}

}  // namespace store
