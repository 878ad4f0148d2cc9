#include "daemon/store/core/scan.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace store {
namespace {

Error ConvertError(const sql::Row& row, int i, std::string_view from, std::string_view to) {
  return Error(fmt::format("sql: Scan error on column index {}, name {}: converting {} to {}", i,
                           tolvane::Quote(row.Name(i)), from, to));
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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
  return AnyValue{};
}

Status ReadSlot(const sql::Row& row, int i, ScanSlot& slot) {
  sql::Value cell = row.Any(i);
  const bool null = std::holds_alternative<std::monostate>(cell);
  return std::visit(
      [&](auto& s) -> Status {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AnyValue>) {
          s.Value = std::move(cell);
          return {};
        } else {
          s = S{};
          if (null) return {};
          if constexpr (std::is_same_v<S, NullString>) {
            if (auto* t = std::get_if<std::string>(&cell)) {
              s.String = std::move(*t);
            } else if (auto* n = std::get_if<int64_t>(&cell)) {
              s.String = std::to_string(*n);
            } else {
              s.String = fmt::format("{}", std::get<double>(cell));
            }
          } else if constexpr (std::is_same_v<S, NullInt64>) {
            if (auto* n = std::get_if<int64_t>(&cell)) {
              s.Int64 = *n;
            } else if (auto* d = std::get_if<double>(&cell);
                       d != nullptr && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
              s.Int64 = static_cast<int64_t>(*d);
            } else if (auto* t = std::get_if<std::string>(&cell); t && ParseInt(*t)) {
              s.Int64 = *ParseInt(*t);
            } else {
              return std::unexpected(ConvertError(row, i, "stored value", "int64"));
            }
          } else if constexpr (std::is_same_v<S, NullFloat64>) {
            if (auto* d = std::get_if<double>(&cell)) {
              s.Float64 = *d;
            } else if (auto* n = std::get_if<int64_t>(&cell)) {
              s.Float64 = static_cast<double>(*n);
            } else if (auto* t = std::get_if<std::string>(&cell); t && ParseDouble(*t)) {
              s.Float64 = *ParseDouble(*t);
            } else {
              return std::unexpected(ConvertError(row, i, "stored value", "float64"));
            }
          } else {  // NullBool: stored as the integers 1 and 0
            auto* n = std::get_if<int64_t>(&cell);
            if (n == nullptr || (*n != 0 && *n != 1)) {
              return std::unexpected(ConvertError(row, i, "stored value", "bool"));
            }
            s.Bool = *n == 1;
          }
          s.Valid = true;
          return {};
        }
      },
      slot);
}

}  // namespace store
