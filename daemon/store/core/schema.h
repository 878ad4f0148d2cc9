#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace store {

enum class ColumnType { kInteger, kText, kReal, kBool };

// Where a column's value lives in its record: a plain field (NULL reads as
// the zero value) or an optional one (NULL reads as absent).
template <class R>
using FieldRef = std::variant<int64_t R::*, std::string R::*, double R::*, bool R::*,
                              std::optional<int64_t> R::*, std::optional<std::string> R::*,
                              std::optional<double> R::*, std::optional<bool> R::*>;

enum ColumnFlags : unsigned {
  kNotNull = 0,
  kNullable = 1,  // the column admits NULL
  kSealed = 2,    // the value is sealed at rest (see Config::sealer)
};

template <class R>
struct ColumnDef {
  std::string_view name;
  FieldRef<R> field;
  unsigned flags = kNotNull;
  // For a foreign-key column: the name of the many-to-one edge it carries.
  std::string_view edge = {};

  constexpr ColumnType Type() const { return static_cast<ColumnType>(field.index() % 4); }
  constexpr bool Optional() const { return field.index() >= 4; }
  constexpr bool Nullable() const { return (flags & kNullable) != 0; }
  constexpr bool Sealed() const { return (flags & kSealed) != 0; }
};

enum class EdgeKind { kManyToOne, kOneToMany, kManyToMany };

// One relation of a record, as the statements that follow it need it.
struct EdgeDef {
  std::string_view name;  // "coin_algorithms"
  EdgeKind kind;
  std::string_view target;  // target table
  // kManyToOne: this table's foreign-key column; kOneToMany: the target's.
  std::string_view column = {};
  // kManyToMany: the junction table and its two columns, the first naming
  // the forward side's owner. `inverse` is set on the reverse side.
  std::string_view junction = {};
  std::array<std::string_view, 2> junction_columns = {};
  bool inverse = false;
  // When set, an eager load of this edge reads its rows in ascending order of
  // this column of the target (callers compare such lists element by element).
  std::string_view load_order = {};
};

// Specialised once per record type in daemon/store/entity/ with:
//   static constexpr std::string_view Name;   // record type ("DeviceReading")
//   static constexpr std::string_view Table;  // table ("device_reading")
//   static constexpr std::array<ColumnDef<R>, N> Columns;  // "id" first
//   static constexpr std::array<EdgeDef, M> Edges;         // slot order
template <class R>
struct Entity;

// A record type's descriptor without its C++ type, for code that walks all
// tables (column checks, schema checks).
struct ColumnInfo {
  std::string_view name;
  ColumnType type;
  bool nullable;
  bool optional;
};

struct EntityInfo {
  std::string_view name;
  std::string_view table;
  std::span<const ColumnInfo> columns;
  std::span<const EdgeDef> edges;

  bool ValidColumn(std::string_view column) const {
    for (const ColumnInfo& c : columns) {
      if (c.name == column) return true;
    }
    return false;
  }
};

template <class R>
inline constexpr auto kColumnInfos = [] {
  std::array<ColumnInfo, Entity<R>::Columns.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& c = Entity<R>::Columns[i];
    out[i] = ColumnInfo{c.name, c.Type(), c.Nullable(), c.Optional()};
  }
  return out;
}();

template <class R>
inline constexpr auto kColumnNames = [] {
  std::array<std::string_view, Entity<R>::Columns.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = Entity<R>::Columns[i].name;
  return out;
}();

template <class R>
constexpr EntityInfo InfoOf() {
  return EntityInfo{Entity<R>::Name, Entity<R>::Table, kColumnInfos<R>, Entity<R>::Edges};
}

// True when `column` is one of R's columns, compared byte for byte.
template <class R>
constexpr bool ValidColumn(std::string_view column) {
  for (std::string_view c : kColumnNames<R>) {
    if (c == column) return true;
  }
  return false;
}

}  // namespace store
