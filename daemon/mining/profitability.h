#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/account/session.h"
#include "daemon/store/client.h"

// What one hash per second of each coin algorithm earns, as the service
// tells it: one row per coin algorithm, updated in place.

namespace mining {

// The stored reward per hash unit; the data layer's not-found error when
// the coin algorithm has none yet.
tolvane::Result<double> GetCoinAlgorithmHashReward(const store::Client& client,
                                                   int64_t coin_algorithm_id);

// Stores one reward, stamped `now`.
tolvane::Status CoinAlgorithmProfitabilityUpdateOrCreate(const store::Client& client,
                                                         const store::CoinAlgorithm& coin_algorithm,
                                                         double profitability, int64_t now);

// The newest reward stamp, none while no reward is stored.
tolvane::Result<std::optional<int64_t>> CoinAlgorithmProfitabilitiesLastUpdatedAt(
    const store::Client& client);

// Stores the service's table of coin code -> reward per hash unit. A code
// that names no coin of the catalogue is passed over; the first failure to
// store ends it.
tolvane::Status StoreCoinAlgorithmProfitabilities(const store::Client& client,
                                                  const std::map<std::string, double>& rewards,
                                                  int64_t now);

// Fetches the rewards from the service with the token of the session in
// `slot` (the one the pass found; a logout since empties it: "no active
// user session") and stores them.
tolvane::Status UpdateCoinAlgorithmProfitabilities(const store::Client& client,
                                                   const account::SessionSlot& slot,
                                                   const tolvane::Clock& clock);

}  // namespace mining
