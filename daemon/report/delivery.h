#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "daemon/report/client.h"
#include "daemon/report/dsn.h"

namespace report {

// What the collector answered to one envelope.
struct Delivery {
  // The answer's status; 0 when none came (a transport failure).
  long status = 0;
  // Its Retry-After in seconds; negative when it sent none.
  long retry_after = -1;
};

// Posts one envelope to the DSN's collector as `user_agent`: TLS verified,
// plain http only as the DSN allows it, no redirect followed, within the
// options' time-outs. A transfer in progress is cut short once `stop` is
// set, where the transport allows it.
Delivery PostEnvelope(const Dsn& dsn, const std::string& user_agent, std::string_view envelope,
                      const Options& options, const std::atomic<bool>& stop);

}  // namespace report
