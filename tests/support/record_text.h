/*
 * Gives tests a text form of whole records and a probe of a SQLite file's write lock. Render walks
 * the entity's column table, so its output follows that table's order. WriteLockFree opens a
 * connection of its own and leaves no transaction behind.
 */
#pragma once

#include <fmt/core.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "daemon/store/core/schema.h"

namespace testing_support {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Every column of a record, "name=value", an absent optional field as "-".
template <class R>
std::string Render(const R& record) {
  std::string out;
  for (const auto& c : store::Entity<R>::Columns) {
    out += std::string(c.name) + "=";
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          if constexpr (IsOptional<std::decay_t<decltype(v)>>::value) {
            out += v ? fmt::format("{}", *v) : "-";
          } else {
            out += fmt::format("{}", v);
          }
        },
        c.field);
    // The last column gets the space too: an `id` of 5 and an absent `name` give "id=5 name=- ".
    out += " ";
  }
  return out;
}

// Whether another connection can take the write lock at once.
inline bool WriteLockFree(const std::string& path) {
  sqlite3* raw = nullptr;
  bool free = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (free) {
    // With no busy wait, a lock held elsewhere fails the next statement at once.
    sqlite3_busy_timeout(raw, 0);
    // IMMEDIATE asks for the write lock now; a plain BEGIN would put that off until the first
    // write and succeed regardless.
    free = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (free) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // A failed open can still hand back a handle, so both paths close it.
  sqlite3_close(raw);
  return free;
}

}  // namespace testing_support
