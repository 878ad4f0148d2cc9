#pragma once

#include <fmt/core.h>

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/core/seal.h"
#include "daemon/store/sql/sqlite.h"

namespace store {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// Holders one result cell is read into; `Valid` is false for NULL.
struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
};
struct NullString {
  std::string String;
  bool Valid = false;
};
struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
};
struct NullBool {
  bool Bool = false;
  bool Valid = false;
};
// Accepts whatever the database returns (a column the record does not know).
struct AnyValue {
  sql::Value Value;
};
using ScanSlot = std::variant<NullInt64, NullString, NullFloat64, NullBool, AnyValue>;

// The name of a slot's kind, as type errors show it.
std::string_view SlotTypeName(const ScanSlot& slot);

// Reads cell `i` of the current row into `slot`, converting as the slot's
// kind requires; a value that does not convert is an error.
Status ReadSlot(const sql::Row& row, int i, ScanSlot& slot);

ScanSlot SlotFor(ColumnType type);

// Reads the cell `i` of SQLite type `type` (not NULL) as a slot of the
// value's kind would, converting the same way; a value that does not
// convert is an error and leaves `out` as it was.
Status ReadCell(const sql::Row& row, int i, int type, std::string& out);
Status ReadCell(const sql::Row& row, int i, int type, int64_t& out);
Status ReadCell(const sql::Row& row, int i, int type, double& out);
Status ReadCell(const sql::Row& row, int i, int type, bool& out);

// One new slot per name, of the kind of R's column of that name.
template <class R>
std::vector<ScanSlot> ScanValues(std::span<const std::string> columns) {
  std::vector<ScanSlot> slots;
  slots.reserve(columns.size());
  for (const std::string& name : columns) {
    ScanSlot slot = AnyValue{};
    for (const auto& c : Entity<R>::Columns) {
      if (c.name == name) {
        slot = SlotFor(c.Type());
        break;
      }
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

namespace internal {

template <class Slot, class T>
bool Take(ScanSlot& slot, T& out_value, bool& valid) {
  Slot* s = std::get_if<Slot>(&slot);
  if (s == nullptr) return false;
  valid = s->Valid;
  if constexpr (std::is_same_v<Slot, NullInt64>) out_value = s->Int64;
  if constexpr (std::is_same_v<Slot, NullString>) out_value = std::move(s->String);
  if constexpr (std::is_same_v<Slot, NullFloat64>) out_value = s->Float64;
  if constexpr (std::is_same_v<Slot, NullBool>) out_value = s->Bool;
  return true;
}

template <class T>
struct SlotOf;
template <>
struct SlotOf<int64_t> {
  using type = NullInt64;
};
template <>
struct SlotOf<std::string> {
  using type = NullString;
};
template <>
struct SlotOf<double> {
  using type = NullFloat64;
};
template <>
struct SlotOf<bool> {
  using type = NullBool;
};

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

}  // namespace internal

namespace internal {

// Moves one scanned slot into `def`'s field of `record`; NULL leaves the
// field at its zero value or absent.
template <class R>
Status AssignSlot(R& record, const ColumnDef<R>& def, ScanSlot& slot) {
  return std::visit(
      [&](auto member) -> Status {
        using Field = std::remove_reference_t<decltype(record.*member)>;
        using T = typename Unwrapped<Field>::type;
        T value{};
        bool valid = false;
        if (!Take<typename SlotOf<T>::type>(slot, value, valid)) {
          return tolvane::Fail(
              fmt::format("unexpected type {} for field {}", SlotTypeName(slot), def.name));
        }
        if (!valid) return {};
        if constexpr (std::is_same_v<T, std::string>) {
          if (def.Sealed()) value = ReadSealedColumn(record.config.sealer.get(), std::move(value));
        }
        record.*member = std::move(value);
        return {};
      },
      def.field);
}

template <class R>
const ColumnDef<R>* FindColumn(std::string_view name) {
  for (const auto& c : Entity<R>::Columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace internal

// Fills `record` from slots scanned for `columns`. Columns R does not have
// are skipped; NULL leaves a field at its zero value or absent.
template <class R>
Status AssignValues(R& record, std::span<const std::string> columns,
                    std::span<const ScanSlot> values) {
  if (values.size() < columns.size()) {
    return tolvane::Fail(
        fmt::format("mismatch number of scan values: {} != {}", values.size(), columns.size()));
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef<R>* def = internal::FindColumn<R>(columns[i]);
    if (def == nullptr) continue;
    ScanSlot value = values[i];
    if (Status status = internal::AssignSlot(record, *def, value); !status) return status;
  }
  return {};
}

namespace internal {

// Reads cell `i` into `def`'s field of `record`, converting as a slot of the
// field's kind would; NULL leaves the field at its zero value or absent.
template <class R>
Status ReadColumn(const sql::Row& row, int i, const ColumnDef<R>& def, R& record) {
  const int type = row.Type(i);
  if (type == SQLITE_NULL) return {};
  return std::visit(
      [&](auto member) -> Status {
        using Field = std::remove_reference_t<decltype(record.*member)>;
        using T = typename Unwrapped<Field>::type;
        T value{};
        if (Status s = ReadCell(row, i, type, value); !s) return s;
        if constexpr (std::is_same_v<T, std::string>) {
          if (def.Sealed()) value = ReadSealedColumn(record.config.sealer.get(), std::move(value));
        }
    // GCC 12 at -O3 takes the optional's flag, written through the
    // member pointer, for a write past the end of a neighbouring object
    // (-Wstringop-overflow): a member pointer of R always lies inside
    // the record.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        record.*member = std::move(value);
#pragma GCC diagnostic pop
        return {};
      },
      def.field);
}

}  // namespace internal

// Reads the rows of one result into new records of R by position: the
// result's columns (from `first` on) are matched to R's columns once, on the
// first row, and every row after reuses the match. Cells of columns R does
// not have are not read.
template <class R>
class RowReader {
 public:
  // `record_columns` promises that the result's columns from `first` on
  // are exactly R's, in R's order (as the builders select them), so that
  // no names need comparing.
  explicit RowReader(int first = 0, bool record_columns = false)
      : first_(first), record_columns_(record_columns) {}

  // Reads the cells of `row` into the fresh `record`. A cell that does not
  // convert fails the read, and leaves the record part-filled: callers drop
  // it.
  Status Read(const sql::Row& row, R& record) {
    if (!resolved_) Resolve(row);
    const auto& columns = Entity<R>::Columns;
    if (in_order_) {
      for (size_t i = 0; i < columns.size(); ++i) {
        const int at = first_ + static_cast<int>(i);
        if (Status s = internal::ReadColumn(row, at, columns[i], record); !s) return s;
      }
      return {};
    }
    for (size_t i = 0; i < defs_.size(); ++i) {
      if (defs_[i] == nullptr) continue;
      const int at = first_ + static_cast<int>(i);
      if (Status s = internal::ReadColumn(row, at, *defs_[i], record); !s) return s;
    }
    return {};
  }

 private:
  void Resolve(const sql::Row& row) {
    const int count = row.Count();
    const size_t own = count > first_ ? static_cast<size_t>(count - first_) : 0;
    const auto& columns = Entity<R>::Columns;
    // The builders select R's columns in R's order: then no match is kept.
    in_order_ = own == columns.size();
    for (size_t i = 0; in_order_ && !record_columns_ && i < own; ++i) {
      in_order_ = columns[i].name == row.Name(first_ + static_cast<int>(i));
    }
    if (!in_order_) {
      defs_.assign(own, nullptr);
      for (size_t i = 0; i < own; ++i) {
        defs_[i] = internal::FindColumn<R>(row.Name(first_ + static_cast<int>(i)));
      }
    }
    resolved_ = true;
  }

  int first_;
  bool record_columns_;
  bool resolved_ = false;
  bool in_order_ = false;
  std::vector<const ColumnDef<R>*> defs_;
};

}  // namespace store
