#pragma once

#include <memory>

#include "daemon/web/http.h"

namespace web {

// A bound on how many requests may wait on an outside party (the mining
// service) at one time. The server's workers are few; a route that waits
// for a peer that does not answer holds its worker until the peer's
// time-out, and enough of them would leave none for the routes that answer
// from the daemon alone (the device list, pause, version, the page's
// files). Handlers wrapped by one bound share its count; a request that
// finds the bound reached is answered `busy` at once, holding no worker.
class OutsideBound {
 public:
  explicit OutsideBound(int limit);

  Handler Around(Handler handler, Response busy) const;

 private:
  struct Count;
  std::shared_ptr<Count> count_;
};

}  // namespace web
