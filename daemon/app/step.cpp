#include "common/log.h"
#include "daemon/app/app.h"
#include "daemon/app/miner_catalogue_step.h"
#include "daemon/app/schedule.h"

// One pass of the main loop. Its schedule lives here alone; every
// operation it calls belongs to the subsystem folders.

namespace app {

using tolvane::Error;

Status App::Step() {
  if (Status s = LoadUserSession(); !s) {
    return tolvane::Fail(Error::Wrap("failed to load user session", s.error()));
  }
  if (!session.load()) return {};
  // Miner catalogue and support matrix.
  if (Status s = MinerCatalogueStep(*this); !s) return s;
  return {};
}

}  // namespace app
