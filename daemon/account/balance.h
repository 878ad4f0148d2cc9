#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/account/session.h"
#include "daemon/service/api.h"
#include "daemon/store/client.h"

namespace account {

// Loads the active session into `slot`, then the balance row of its user;
// null when that user has none yet. Without a session: "no active user
// session".
tolvane::Result<std::shared_ptr<store::Balance>> GetBalance(const store::Client& client,
                                                            SessionSlot& slot);

// When the active user's balance was last refreshed; none before the first.
tolvane::Result<std::optional<int64_t>> BalanceLastUpdatedAt(const store::Client& client,
                                                             SessionSlot& slot);

// Asks the service for the balance with the token of the session in `slot`
// and stores it.
tolvane::Status UpdateBalance(const store::Client& client, const SessionSlot& slot,
                              const tolvane::Clock& clock);

// The one balance row of the session user, changed in place or created.
tolvane::Status BalanceUpdateOrCreate(const store::Client& client, const SessionSlot& slot,
                                      const tolvane::Clock& clock,
                                      const service::BalanceAmounts& amounts);

}  // namespace account
