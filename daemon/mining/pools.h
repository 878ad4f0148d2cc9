#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "daemon/store/client.h"

namespace mining {

// The pool row linked to the process for that coin algorithm; the data
// layer's not-found error of the pool table when there is none.
tolvane::Result<std::shared_ptr<store::Pool>> ProcessCoinAlgorithmPool(const store::Client& client,
                                                                       int64_t process_id,
                                                                       int64_t coin_algorithm_id);

}  // namespace mining
