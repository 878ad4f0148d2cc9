/*
 * Binds the state reply's five queries to one store client. Each function of the returned
 * StateSource forwards to the hardware, mining or account code and hands its error back unchanged,
 * so CollectState needs no knowledge of the store.
 */
#include "daemon/account/currency.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/hashrates.h"
#include "daemon/mining/processes.h"
#include "daemon/mining/profitability.h"
#include "daemon/service/state.h"

// The state reply's queries, answered by the folders that own the data.

namespace service {

StateSource StoreStateSource(const store::Client& client) {
  // The lambdas copy this pointer, not the client, so copies of the source all read the same store
  // and none may be called after the client is destroyed.
  const store::Client* store = &client;
  StateSource source;
  source.last_device_readings =
      [store]() -> tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>> {
    auto last = hardware::LastDeviceReadings(*store);
    if (!last) return std::unexpected(last.error());
    // Hands on only the device readings; the rest of the result is dropped.
    return std::move(last->device_readings);
  };
  source.device_running_process = [store](int64_t device_id) {
    return mining::DeviceRunningProcess(*store, device_id);
  };
  source.last_coin_algorithm_reading = [store](const store::Process& process,
                                               const store::Device& device,
                                               const store::CoinAlgorithm& coin_algorithm) {
    return mining::LastCoinAlgorithmReading(*store, process, device, coin_algorithm);
  };
  source.coin_algorithm_hash_reward = [store](int64_t id) {
    return mining::GetCoinAlgorithmHashReward(*store, id);
  };
  source.latest_currency_rate = [store](int64_t id) {
    return account::LatestCurrencyRate(*store, id);
  };
  return source;
}

}  // namespace service
