#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/core/select.h"

namespace store {

// A condition on rows of R: adds one condition to a statement's WHERE
// clause, ANDed after those already there.
template <class R>
struct Predicate {
  std::function<void(Selector&)> apply;
  void operator()(Selector& s) const { apply(s); }
};

// Appends ORDER BY terms to a statement; any record type.
struct OrderOption {
  std::function<void(Selector&)> apply;
  void operator()(Selector& s) const { apply(s); }
};

// None when `table` is one of the 34 tables and has `column`; otherwise
// "unknown table %q" or "unknown column %q for table %q".
tolvane::Status checkColumn(std::string_view table, std::string_view column);

// Orders by each column in turn; a column the statement's table lacks
// records an error on the statement, so it is never sent.
OrderOption Asc(std::initializer_list<std::string_view> columns);
OrderOption Desc(std::initializer_list<std::string_view> columns);
template <class... C>
OrderOption Asc(C... columns) {
  return Asc({std::string_view(columns)...});
}
template <class... C>
OrderOption Desc(C... columns) {
  return Desc({std::string_view(columns)...});
}

// One relation step, as the sub-selects and traversals that cross it need.
struct EdgeStep {
  std::string from_table;
  std::string to_table;
  EdgeKind kind;
  bool reverse = false;
  std::string edge_table;
  std::vector<std::string> edge_columns;
};

// The step across R's edge named `edge` (from R's table).
EdgeStep StepOf(std::string_view from_table, const EdgeDef& edge);

namespace internal {

void ApplyEq(Selector& s, std::string_view column, sql::Value value);
// Orders by `column` in direction `dir` ("ASC" or "DESC"); a column the
// statement's table lacks records an error on the statement.
void ApplyOrder(Selector& s, std::string_view column, std::string_view dir);
void ApplyIn(Selector& s, std::string_view column, std::vector<sql::Value> values);
// The same over an already rendered column of any table.
void ApplyInExpression(Selector& s, const std::string& expression, std::vector<sql::Value> values);
void ApplyIsNull(Selector& s, std::string_view column);
// Adds the condition that a related row exists across `step` and meets
// `inner` (applied to the related table's selector).
void ApplyHasNeighbors(Selector& s, const EdgeStep& step,
                       const std::function<void(Selector&)>& inner);

template <class R>
const EdgeDef& EdgeNamed(std::string_view name) {
  for (const EdgeDef& e : Entity<R>::Edges) {
    if (e.name == name) return e;
  }
  throw std::logic_error("no such edge");  // unreachable: names are fixed in code
}

template <class T>
sql::Value ToValue(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return std::string(v);
  }
}

}  // namespace internal

// Generic predicate forms; the record packages name them per field.
template <class R, class T>
Predicate<R> FieldEQ(std::string_view column, T value) {
  return {[column, v = internal::ToValue(std::move(value))](Selector& s) {
    internal::ApplyEq(s, column, v);
  }};
}

template <class R, class T>
Predicate<R> FieldIn(std::string_view column, const std::vector<T>& values) {
  std::vector<sql::Value> vs;
  vs.reserve(values.size());
  for (const T& v : values) vs.push_back(internal::ToValue(v));
  return {[column, vs = std::move(vs)](Selector& s) { internal::ApplyIn(s, column, vs); }};
}

// low <= column <= high.
template <class R, class T>
Predicate<R> FieldBetween(std::string_view column, T low, T high) {
  return {[column, low = internal::ToValue(std::move(low)),
           high = internal::ToValue(std::move(high))](Selector& s) {
    s.Where(s.C(column) + " BETWEEN ? AND ?", {low, high});
  }};
}

template <class R>
Predicate<R> FieldIsNil(std::string_view column) {
  return {[column](Selector& s) { internal::ApplyIsNull(s, column); }};
}

// True for rows with at least one neighbour across R's edge `edge` that
// meets every predicate in `inner`.
template <class R, class T>
Predicate<R> HasEdgeWith(std::string_view edge, std::vector<Predicate<T>> inner) {
  return {[edge, inner = std::move(inner)](Selector& s) {
    EdgeStep step = StepOf(Entity<R>::Table, internal::EdgeNamed<R>(edge));
    internal::ApplyHasNeighbors(s, step, [&inner](Selector& t) {
      for (const auto& p : inner) p(t);
    });
  }};
}

}  // namespace store
