#pragma once

#include <memory>

#include "common/error.h"
#include "daemon/store/client.h"

namespace account {

// The newest session without an end, with its user; null when there is none.
tolvane::Result<std::shared_ptr<store::Session>> ActiveUserSession(const store::Client& client);

}  // namespace account
