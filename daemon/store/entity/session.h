/*
 * Ties a session row to the user it belongs to and offers a condition for sessions whose ended_at
 * is NULL. The link is stored here as user_id; the "sessions" edge of User follows the same column
 * backwards.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct SessionEdges {
  std::shared_ptr<store::User> User;
};

struct Session {
  Config config;
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t CreatedAt = 0;
  std::string AuthToken;
  int64_t EndedAt = 0;
  SessionEdges Edges;
};

template <>
struct Entity<Session> {
  static constexpr std::string_view Name = "Session";
  static constexpr std::string_view Table = "session";
  // The flags are combined with a bitwise or, so auth_token is both kNullable and kSealed; an edit
  // to one flag must keep the other.
  static constexpr std::array<ColumnDef<Session>, 5> Columns = {{
      {"id", &Session::ID},
      {"user_id", &Session::UserID, kNotNull, "user"},
      {"created_at", &Session::CreatedAt},
      {"auth_token", &Session::AuthToken, kNullable | kSealed},
      {"ended_at", &Session::EndedAt, kNullable},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"user", EdgeKind::kManyToOne, "user", "user_id"},
  }};
};

namespace session {
inline constexpr std::string_view Table = Entity<Session>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Session>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Session>(column); }

using P = Predicate<Session>;
inline P EndedAtIsNil() { return FieldIsNil<Session>("ended_at"); }
}  // namespace session

}  // namespace store
