/*
 * Brings the stored miner versions up to date when their stamp is due, then derives the algorithm
 * combination implementations from the store. A failed version update does not skip the second
 * part, while a stamp that cannot be read ends the step before either.
 */
#include "daemon/app/miner_catalogue_step.h"

#include "common/log.h"
#include "daemon/app/app.h"
#include "daemon/app/schedule.h"
#include "daemon/miners/catalogue.h"

namespace app {
namespace {

using tolvane::Error;

constexpr int64_t kMinersInterval = 3600 * 1000;

}  // namespace

tolvane::Status MinerCatalogueStep(App& app) {
  auto stamp = miners::MinersLastUpdatedAt(app.client);
  if (!stamp) {
    return tolvane::Fail(Error::Wrap("failed to determine miners last updated at", stamp.error()));
  }
  // A stamp ten minutes old is still due if the daemon started five minutes ago.
  if (!Due(*stamp, app.clock(), kMinersInterval, app.startedAt)) return {};

  tolvane::log::Print("Updating miners");
  auto updated = miners::UpdateMiners({app.client, app.settings, app.clock, &app.minerArchives});
  if (!updated) Soft(Error::Wrap("failed to update miners", updated.error()));
  if (auto matrix = miners::UpdateAlgorithmCombinationImplementations(app.client); !matrix) {
    return tolvane::Fail(
        Error::Wrap("failed to update algorithm combination implementations", matrix.error()));
  }
  return {};
}

}  // namespace app
