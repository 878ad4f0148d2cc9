#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "daemon/store/core/config.h"
#include "daemon/store/core/predicate.h"
#include "daemon/store/core/scan.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/core/seal.h"
#include "daemon/store/sql/sqlite.h"

namespace store {

// The index of R's column `name` in Entity<R>::Columns; a name R lacks does
// not compile.
template <class R>
consteval size_t ColumnOf(std::string_view name) {
  for (size_t i = 0; i < Entity<R>::Columns.size(); ++i) {
    if (Entity<R>::Columns[i].name == name) return i;
  }
  throw "unknown column";
}

// The index of R's edge `name` in Entity<R>::Edges; likewise checked.
template <class R>
consteval size_t EdgeOf(std::string_view name) {
  for (size_t i = 0; i < Entity<R>::Edges.size(); ++i) {
    if (Entity<R>::Edges[i].name == name) return i;
  }
  throw "unknown edge";
}

// The pending changes of one create or update of R. A many-to-one neighbour
// has no slot of its own: its id is the value of the foreign-key column it
// carries, so setting the column and setting the neighbour are one thing.
template <class R>
class Mutation {
 public:
  static constexpr size_t kColumns = Entity<R>::Columns.size();
  static constexpr size_t kEdges = Entity<R>::Edges.size();

  // The row id: chosen by a create's caller, or the row an update changes.
  std::optional<int64_t> ID() const { return id_; }
  void SetID(int64_t id) { id_ = id; }

  // Column 0 is the id; every other index is a column of Entity<R>::Columns.
  // The value is written as given: a NULL here reaches the database as NULL.
  void Set(size_t column, sql::Value value) {
    if (column >= kColumns) return;
    if (column == 0) {
      if (const int64_t* id = std::get_if<int64_t>(&value)) id_ = *id;
      return;
    }
    values_[column] = std::move(value);
    cleared_[column] = false;
  }
  const std::optional<sql::Value>& Value(size_t column) const {
    static const std::optional<sql::Value> kNone;
    return column < kColumns ? values_[column] : kNone;
  }

  // Neither set nor cleared.
  void Reset(size_t column) {
    if (column >= kColumns) return;
    values_[column].reset();
    cleared_[column] = false;
  }
  // To be written as NULL. Only a nullable column can be cleared; for any
  // other this does nothing, so that no change asks the database for a NULL
  // it must refuse.
  void Clear(size_t column) {
    if (column == 0 || column >= kColumns || !Entity<R>::Columns[column].Nullable()) return;
    values_[column].reset();
    cleared_[column] = true;
  }
  bool Cleared(size_t column) const { return column < kColumns && cleared_[column]; }

  // Ids to link across the to-many edge `edge`, in the order first added,
  // each once.
  void AddIDs(size_t edge, std::span<const int64_t> ids) {
    if (edge >= kEdges) return;
    std::vector<int64_t>& held = links_[edge];
    for (int64_t id : ids) {
      if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(id);
    }
  }
  const std::vector<int64_t>& IDs(size_t edge) const {
    static const std::vector<int64_t> kNone;
    return edge < kEdges ? links_[edge] : kNone;
  }

  // Row conditions of an update of many rows, ANDed in the order added.
  void Where(Predicate<R> predicate) { predicates_.push_back(std::move(predicate)); }
  const std::vector<Predicate<R>>& Predicates() const { return predicates_; }

  bool Done() const { return done_; }
  void MarkDone() { done_ = true; }

 private:
  std::optional<int64_t> id_;
  std::array<std::optional<sql::Value>, kColumns> values_{};
  std::array<bool, kColumns> cleared_{};
  std::array<std::vector<int64_t>, kEdges> links_{};
  std::vector<Predicate<R>> predicates_;
  bool done_ = false;
};

// A column and the value a statement binds for it.
struct ColumnValue {
  std::string_view column;
  sql::Value value;
};

// What the database is given for `value` of a column: sealed text for a
// sealed column, the value itself otherwise. A sealed column is never
// written in the clear, not even without a sealer.
template <class R>
Result<sql::Value> StoredValue(const Config& config, const ColumnDef<R>& column,
                               const sql::Value& value) {
  const std::string* text = std::get_if<std::string>(&value);
  if (!column.Sealed() || text == nullptr) return value;
  if (!config.sealer) {
    return tolvane::Fail(fmt::format("store: no sealer for the sealed column \"{}\"", column.name));
  }
  auto stored = SealForColumn(*config.sealer, *text);
  if (!stored) return std::unexpected(stored.error());
  return sql::Value(std::move(*stored));
}

// Copies a pending value into the record field of `column`; an optional
// field becomes present. A NULL value leaves the field as it is.
template <class R>
void AssignPending(R& record, const ColumnDef<R>& column, const sql::Value& value) {
  std::visit(
      [&](auto member) {
        using Field = std::remove_reference_t<decltype(record.*member)>;
        using T = typename internal::Unwrapped<Field>::type;
    // GCC 12 at -O3 takes the optional's flag, written through the
    // member pointer, for a write past the end of a neighbouring object
    // (-Wstringop-overflow): a member pointer of R always lies inside
    // the record.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        if (const T* v = std::get_if<T>(&value)) {
          record.*member = *v;
        } else if constexpr (std::is_same_v<T, double>) {
          if (const int64_t* n = std::get_if<int64_t>(&value)) record.*member = double(*n);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (const bool* b = std::get_if<bool>(&value)) record.*member = int64_t(*b);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (const int64_t* n = std::get_if<int64_t>(&value)) record.*member = *n != 0;
        }
#pragma GCC diagnostic pop
      },
      column.field);
}

// The shared body of the named setters (see setters.h): each stores one
// value in the builder's mutation and hands the builder back for chaining.
template <class R, class B>
class SetterBase {
 protected:
  B& Put(size_t column, sql::Value value) {
    Self().mutation().Set(column, std::move(value));
    return Self();
  }
  template <class T>
  B& PutIf(size_t column, const std::optional<T>& value) {
    if (value) Self().mutation().Set(column, sql::Value(*value));
    return Self();
  }
  B& Drop(size_t column) {
    Self().mutation().Clear(column);
    return Self();
  }
  B& PutID(int64_t id) {
    Self().mutation().SetID(id);
    return Self();
  }
  B& Link(size_t edge, std::span<const int64_t> ids) {
    Self().mutation().AddIDs(edge, ids);
    return Self();
  }
  template <class T>
  B& LinkRecords(size_t edge, const std::vector<std::shared_ptr<T>>& records) {
    std::vector<int64_t> ids;
    ids.reserve(records.size());
    for (const auto& r : records) {
      if (r) ids.push_back(r->ID);
    }
    return Link(edge, ids);
  }

 private:
  B& Self() { return static_cast<B&>(*this); }
};

// The named setters of a create builder and of an update builder of R,
// specialised per record in setters.h; both build on the Set and SetNillable
// setters of R's plain columns.
template <class R, class B>
struct FieldSetters {};
template <class R, class B>
struct CreateSetters {};
template <class R, class B>
struct UpdateSetters {};

}  // namespace store
