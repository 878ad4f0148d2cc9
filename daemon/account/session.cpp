#include "daemon/account/session.h"

#include "daemon/store/get_or_create.h"

namespace account {

tolvane::Result<std::shared_ptr<store::Session>> ActiveUserSession(const store::Client& client) {
  return store::MaskNotFound(client.Session.Query()
                                 .Where(store::session::EndedAtIsNil())
                                 .Order(store::Desc("id"))
                                 .WithUser()
                                 .First());
}

tolvane::Status LoadUserSession(const store::Client& client, SessionSlot& slot) {
  auto active = ActiveUserSession(client);
  if (!active) return std::unexpected(active.error());
  slot.store(*active);
  return {};
}

tolvane::Result<std::shared_ptr<store::User>> UserGetOrCreate(const store::Client& client,
                                                              const tolvane::Clock& clock,
                                                              const std::string& username) {
  // Only: two rows of one name would be a broken store, not a choice.
  auto found = client.User.Query().Where(store::user::Username(username)).Only();
  if (found || !store::IsNotFound(found.error())) return found;
  return client.User.Create().SetUsername(username).SetCreatedAt(clock()).Save();
}

tolvane::Result<std::shared_ptr<store::Session>> CreateUserSession(const store::Client& client,
                                                                   const tolvane::Clock& clock,
                                                                   const std::string& username,
                                                                   const std::string& token) {
  auto user = UserGetOrCreate(client, clock, username);
  if (!user) return std::unexpected(user.error());
  return client.Session.Create().SetCreatedAt(clock()).SetUser(**user).SetAuthToken(token).Save();
}

tolvane::Status EndUserSessions(const store::Client& client, const tolvane::Clock& clock) {
  auto ended = client.Session.Update()
                   .Where(store::session::EndedAtIsNil())
                   .SetEndedAt(clock())
                   .ClearAuthToken()
                   .Save();
  if (!ended) return std::unexpected(ended.error());
  return {};
}

}  // namespace account
