#include "daemon/store/core/select.h"

#include <fmt/core.h>

namespace store {

Selector::Selector(std::string_view table) : table_(table), from_(table) {}

Selector& Selector::From(std::string_view table) {
  from_ = table;
  return *this;
}

std::string Qualified(std::string_view table, std::string_view column) {
  std::string out;
  out.reserve(table.size() + column.size() + 5);
  sql::AppendQuotedIdent(out, table);
  out.push_back('.');
  sql::AppendQuotedIdent(out, column);
  return out;
}

std::string Selector::C(std::string_view column) const { return Qualified(table_, column); }

Selector& Selector::Select(std::vector<std::string> columns) {
  columns_ = std::move(columns);
  return *this;
}

Selector& Selector::PrependColumn(std::string column) {
  columns_.insert(columns_.begin(), std::move(column));
  return *this;
}

Selector& Selector::Join(std::string clause, std::vector<sql::Value> args) {
  joins_.push_back(std::move(clause));
  join_args_.insert(join_args_.end(), std::make_move_iterator(args.begin()),
                    std::make_move_iterator(args.end()));
  return *this;
}

Selector& Selector::Where(std::string condition, std::vector<sql::Value> args) {
  where_.push_back(std::move(condition));
  where_args_.insert(where_args_.end(), std::make_move_iterator(args.begin()),
                     std::make_move_iterator(args.end()));
  return *this;
}

Selector& Selector::OrderBy(std::string term) {
  order_.push_back(std::move(term));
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

tolvane::Result<Statement> Selector::Build() const {
  if (!errors_.empty()) {
    std::string text;
    for (const auto& e : errors_) {
      if (!text.empty()) text += "; ";
      text += e.Message();
    }
    return tolvane::Fail(std::move(text));
  }
  Statement s;
  size_t length = 64 + from_.size();
  for (const auto* part : {&columns_, &joins_, &where_, &order_}) {
    for (const std::string& p : *part) length += p.size() + 6;
  }
  s.text.reserve(length);
  s.text = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  if (columns_.empty()) {
    s.text += "*";
  } else {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) s.text += ", ";
      s.text += columns_[i];
    }
  }
  s.text += " FROM ";
  sql::AppendQuotedIdent(s.text, from_);
  for (const auto& j : joins_) {
    s.text += ' ';
    s.text += j;
  }
  s.args.reserve(join_args_.size() + where_args_.size());
  s.args = join_args_;
  for (size_t i = 0; i < where_.size(); ++i) {
    s.text += i == 0 ? " WHERE " : " AND ";
    s.text += where_[i];
  }
  s.args.insert(s.args.end(), where_args_.begin(), where_args_.end());
  for (size_t i = 0; i < order_.size(); ++i) {
    s.text += i == 0 ? " ORDER BY " : ", ";
    s.text += order_[i];
  }
  if (limit_) s.text += fmt::format(" LIMIT {}", *limit_);
  return s;
}

tolvane::Result<Statement> Selector::BuildWhere() const {
  if (auto built = Build(); !built) return std::unexpected(built.error());
  if (!joins_.empty()) {
    return tolvane::Fail("store: conditions that join another table cannot filter an update");
  }
  Statement s;
  for (size_t i = 0; i < where_.size(); ++i) {
    if (i > 0) s.text += " AND ";
    s.text += where_[i];
  }
  s.args = where_args_;
  return s;
}

}  // namespace store
