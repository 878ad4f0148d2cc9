#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/miners/backoff.h"
#include "daemon/service/api.h"
#include "daemon/store/client.h"

// Where the miners mine: the service's pool settings of each computer,
// stored one row per computer, coin algorithm and host. Only the current
// computer's rows are ever used, so that after a change of user (a new
// computer row) no miner mines to another account's wallet.

namespace mining {

// The newest refresh stamp among the computer's pools; none while it has
// no pool.
tolvane::Result<std::optional<int64_t>> PoolsLastUpdatedAt(const store::Client& client,
                                                           const store::Computer& computer);

// Asks the service for the computer's mining settings (with the session's
// token) and stores each setting with UpdatePool. The first failure ends
// the walk; rows written before it stay.
tolvane::Status UpdatePools(const store::Client& client, const tolvane::Clock& clock,
                            const store::Session& session, const store::Computer& computer);

// Creates the computer's pool row for the setting's coin and host, or
// brings the found row up to the setting (every field) and stamps it. A
// coin the catalogue does not know is skipped: null, no error.
tolvane::Result<std::shared_ptr<store::Pool>> UpdatePool(const store::Client& client,
                                                         const tolvane::Clock& clock,
                                                         const store::Computer& computer,
                                                         const service::PoolSetting& setting);

// When the pools are refreshed before their quarter hour is up: while a
// device has nothing to run and waits for a pool, at once, then after a
// minute, two, four and so on, so that a coin the service lists again is
// mined soon without asking the service every pass.
class EarlyPoolRefresh {
 public:
  // Whether the pools should be refreshed now.
  bool Due(int64_t now) const { return wanted_ && waits_.WaitLeft(0, now) == 0; }
  // The pools were refreshed (whatever the reason) at `now`.
  void Refreshed(int64_t now) {
    if (wanted_) waits_.Failed(0, now);
  }
  // Whether a device waits for a pool, as the newest choice says.
  void Wanted(bool wanted) {
    wanted_ = wanted;
    if (!wanted) waits_.Succeeded(0);
  }

 private:
  bool wanted_ = false;
  miners::Backoff waits_;
};

// The pool linked to the process for that coin algorithm, among the pools
// of the computer the process was chosen for (the most recently refreshed
// when there are several); the data layer's not-found error when there is
// none.
tolvane::Result<std::shared_ptr<store::Pool>> ProcessCoinAlgorithmPool(const store::Client& client,
                                                                       int64_t process_id,
                                                                       int64_t coin_algorithm_id);

// The computer's pools of any of these coin algorithms: what a new process
// is linked to.
tolvane::Result<std::vector<std::shared_ptr<store::Pool>>> ComputerCoinAlgorithmPools(
    const store::Client& client, int64_t computer_id,
    const std::vector<int64_t>& coin_algorithm_ids);

}  // namespace mining
