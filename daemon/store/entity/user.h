/*
 * Ties a user row to a struct and finds users by name or by a list of ids. The link to sessions is
 * stored on the other side, in the user_id column of the session table, so a user row has no
 * foreign key.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct UserEdges {
  std::vector<std::shared_ptr<store::Session>> Sessions;
};

struct User {
  Config config;
  int64_t ID = 0;
  std::string Username;
  int64_t CreatedAt = 0;
  UserEdges Edges;
};

template <>
struct Entity<User> {
  static constexpr std::string_view Name = "User";
  static constexpr std::string_view Table = "user";
  // The size is written by hand: a fourth entry does not compile until the 3 is raised.
  static constexpr std::array<ColumnDef<User>, 3> Columns = {{
      {"id", &User::ID},
      {"username", &User::Username},
      {"created_at", &User::CreatedAt},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"sessions", EdgeKind::kOneToMany, "session", "user_id"},
  }};
};

namespace user {
inline constexpr std::string_view Table = Entity<User>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<User>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<User>(column); }

using P = Predicate<User>;
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<User>("id", ids); }
inline P Username(const std::string& v) { return FieldEQ<User>("username", v); }
}  // namespace user

}  // namespace store
