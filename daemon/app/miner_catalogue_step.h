#pragma once

#include "common/error.h"

namespace app {

class App;

// The pass's miner catalogue refresh: hourly and at the first pass after a
// start, the miner versions from the release listings (a failure is logged
// and reported), then the support matrix (a failure ends the pass).
tolvane::Status MinerCatalogueStep(App& app);

}  // namespace app
