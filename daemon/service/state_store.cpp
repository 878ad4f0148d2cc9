#include "daemon/account/currency.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/profitability.h"
#include "daemon/service/state.h"

// The state reply's queries, answered by the folders that own the data.

namespace service {

StateSource StoreStateSource(const store::Client& client) {
  const store::Client* store = &client;
  StateSource source;
  source.last_device_readings =
      [store]() -> tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>> {
    auto last = hardware::LastDeviceReadings(*store);
    if (!last) return std::unexpected(last.error());
    return std::move(last->device_readings);
  };
  // The daemon stores no miner process rows yet (their life cycle comes
  // with the miners), so no device has a live process.
  source.device_running_process = [](int64_t) -> tolvane::Result<std::shared_ptr<store::Process>> {
    return nullptr;
  };
  // Hash-rate readings are reached only through a live process.
  source.last_coin_algorithm_reading = [](const store::Process&, const store::Device&,
                                          const store::CoinAlgorithm&)
      -> tolvane::Result<std::shared_ptr<store::CoinAlgorithmReading>> { return nullptr; };
  source.coin_algorithm_hash_reward = [store](int64_t id) {
    return mining::GetCoinAlgorithmHashReward(*store, id);
  };
  source.latest_currency_rate = [store](int64_t id) {
    return account::LatestCurrencyRate(*store, id);
  };
  return source;
}

}  // namespace service
