/*
 * Turns single SQLite result cells into C++ values. ReadSlot takes the cell's storage type and the
 * slot's kind and passes both to the ReadCell overload for that kind, while typed readers can call
 * ReadCell directly, so both paths convert alike. SlotFor picks the kind from a column's type.
 * NULL has to be handled before ReadCell is reached.
 */
#include "daemon/store/core/scan.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace store {
namespace {

Error ConvertError(const sql::Row& row, int i, std::string_view from, std::string_view to) {
  // The name is quoted and the index counts from 0 over the whole result row.
  return Error(fmt::format("sql: Scan error on column index {}, name {}: converting {} to {}", i,
                           tolvane::Quote(row.Name(i)), from, to));
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12a", " 12", an empty text and a number
  // beyond int64 give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view SlotTypeName(const ScanSlot& slot) {
  // Indexed by the variant's alternative, so the order must match the one in ScanSlot.
  static constexpr std::string_view kNames[] = {"*store.NullInt64", "*store.NullString",
                                                "*store.NullFloat64", "*store.NullBool",
                                                "*store.AnyValue"};
  return kNames[slot.index()];
}

ScanSlot SlotFor(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return NullInt64{};
    case ColumnType::kText:
      return NullString{};
    case ColumnType::kReal:
      return NullFloat64{};
    case ColumnType::kBool:
      return NullBool{};
  }
  // Reached for a value outside the enumerators.
  return AnyValue{};
}

Status ReadCell(const sql::Row& row, int i, int type, std::string& out) {
  if (type == SQLITE_INTEGER) {
    out = std::to_string(row.Int64(i));
  } else if (type == SQLITE_FLOAT) {
    out = fmt::format("{}", row.Double(i));
  } else {
    // Text and blob cells both end up here.
    out = row.TextView(i);
  }
  return {};
}

Status ReadCell(const sql::Row& row, int i, int type, int64_t& out) {
  std::optional<int64_t> n;
  if (type == SQLITE_INTEGER) {
    n = row.Int64(i);
  } else if (type == SQLITE_FLOAT) {
    const double d = row.Double(i);
    // 3.0 becomes 3 and 3.5 is refused. The bound keeps the cast inside int64, where it is
    // defined, and also refuses infinity; NaN fails the first test.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) n = static_cast<int64_t>(d);
  } else {
    n = ParseInt(row.TextView(i));
  }
  if (!n) return std::unexpected(ConvertError(row, i, "stored value", "int64"));
  out = *n;
  return {};
}

Status ReadCell(const sql::Row& row, int i, int type, double& out) {
  if (type == SQLITE_FLOAT) {
    out = row.Double(i);
  } else if (type == SQLITE_INTEGER) {
    // Integers beyond 2^53 may be rounded.
    out = static_cast<double>(row.Int64(i));
  } else if (std::optional<double> d = ParseDouble(row.TextView(i))) {
    out = *d;
  } else {
    return std::unexpected(ConvertError(row, i, "stored value", "float64"));
  }
  return {};
}

Status ReadCell(const sql::Row& row, int i, int type, bool& out) {
  // Stored as the integers 1 and 0.
  const int64_t n = type == SQLITE_INTEGER ? row.Int64(i) : -1;
  // Cells of another type became -1 above, so the text "1" and the real 1.0 fail just as the
  // integer 2 does.
  if (n != 0 && n != 1) return std::unexpected(ConvertError(row, i, "stored value", "bool"));
  out = n == 1;
  return {};
}

Status ReadSlot(const sql::Row& row, int i, ScanSlot& slot) {
  const int type = row.Type(i);
  return std::visit(
      [&](auto& s) -> Status {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AnyValue>) {
          s.Value = row.Any(i);
          return {};
        } else {
          // Resetting first keeps a reused slot from showing its former value after a NULL.
          s = S{};
          if (type == SQLITE_NULL) return {};
          Status read;
          if constexpr (std::is_same_v<S, NullString>) read = ReadCell(row, i, type, s.String);
          if constexpr (std::is_same_v<S, NullInt64>) read = ReadCell(row, i, type, s.Int64);
          if constexpr (std::is_same_v<S, NullFloat64>) read = ReadCell(row, i, type, s.Float64);
          if constexpr (std::is_same_v<S, NullBool>) read = ReadCell(row, i, type, s.Bool);
          if (!read) return read;
          // Set last, so a failed conversion leaves the slot invalid.
          s.Valid = true;
          return {};
        }
      },
      slot);
}

}  // namespace store
