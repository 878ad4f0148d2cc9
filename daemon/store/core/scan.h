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
bool Take(const ScanSlot& slot, T& out_value, bool& valid) {
  const Slot* s = std::get_if<Slot>(&slot);
  if (s == nullptr) return false;
  valid = s->Valid;
  if constexpr (std::is_same_v<Slot, NullInt64>) out_value = s->Int64;
  if constexpr (std::is_same_v<Slot, NullString>) out_value = s->String;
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
    const ColumnDef<R>* def = nullptr;
    for (const auto& c : Entity<R>::Columns) {
      if (c.name == columns[i]) {
        def = &c;
        break;
      }
    }
    if (def == nullptr) continue;
    Status status = std::visit(
        [&](auto member) -> Status {
          using Field = std::remove_reference_t<decltype(record.*member)>;
          using T = typename internal::Unwrapped<Field>::type;
          T value{};
          bool valid = false;
          if (!internal::Take<typename internal::SlotOf<T>::type>(values[i], value, valid)) {
            return tolvane::Fail(
                fmt::format("unexpected type {} for field {}", SlotTypeName(values[i]), def->name));
          }
          if (!valid) return {};
          if constexpr (std::is_same_v<T, std::string>) {
            if (def->Sealed()) value = UnsealOrKeep(record.config.sealer.get(), std::move(value));
          }
          record.*member = std::move(value);
          return {};
        },
        def->field);
    if (!status) return status;
  }
  return {};
}

}  // namespace store
