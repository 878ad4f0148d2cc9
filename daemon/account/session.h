#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/store/client.h"

namespace account {

// The active session as the last load found it; replaced whole by any task.
using SessionSlot = std::atomic<std::shared_ptr<const store::Session>>;

// The newest session without an end, with its user; null when there is none
// or when its token cannot be read (logged once per session).
tolvane::Result<std::shared_ptr<store::Session>> ActiveUserSession(const store::Client& client);

// Stores the active session, none included, in `slot`; on failure the slot
// keeps what it held.
tolvane::Status LoadUserSession(const store::Client& client, SessionSlot& slot);

// The user of exactly that name (letter case counts), created when missing.
tolvane::Result<std::shared_ptr<store::User>> UserGetOrCreate(const store::Client& client,
                                                              const tolvane::Clock& clock,
                                                              const std::string& username);

// A new open session of that user with the service token (sealed at rest).
// Earlier open sessions stay open; the newest is the active one.
tolvane::Result<std::shared_ptr<store::Session>> CreateUserSession(const store::Client& client,
                                                                   const tolvane::Clock& clock,
                                                                   const std::string& username,
                                                                   const std::string& token);

// Logout: ends every open session now and forgets its token.
tolvane::Status EndUserSessions(const store::Client& client, const tolvane::Clock& clock);

}  // namespace account
