#include "daemon/account/session.h"

#include <atomic>

#include "common/log.h"
#include "daemon/store/get_or_create.h"

namespace account {
namespace {

// The last session reported as unreadable: the pass and the page's polls
// load the session several times a second, and one line tells it.
std::atomic<int64_t> reported_unreadable{0};

}  // namespace

tolvane::Result<std::shared_ptr<store::Session>> ActiveUserSession(const store::Client& client) {
  auto newest = store::MaskNotFound(client.Session.Query()
                                        .Where(store::session::EndedAtIsNil())
                                        .Order(store::Desc("id"))
                                        .WithUser()
                                        .First());
  if (!newest || !*newest || !(*newest)->AuthToken.empty()) return newest;
  // A token that no longer unseals (its key was lost or damaged) reads as
  // empty; sent anyway, every call would be refused while the page looked
  // logged in. Without a session the page asks for a new login.
  if (reported_unreadable.exchange((*newest)->ID) != (*newest)->ID) {
    tolvane::log::Printf("stored session {} cannot be read; log in again", (*newest)->ID);
  }
  return nullptr;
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
