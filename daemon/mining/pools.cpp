#include "daemon/mining/pools.h"

namespace mining {

tolvane::Result<std::shared_ptr<store::Pool>> ProcessCoinAlgorithmPool(const store::Client& client,
                                                                       int64_t process_id,
                                                                       int64_t coin_algorithm_id) {
  namespace pool = store::pool;
  return client.Pool.Query()
      .Where(pool::HasProcessesWith(store::process::ID(process_id)),
             pool::CoinAlgorithmID(coin_algorithm_id))
      .First();
}

}  // namespace mining
