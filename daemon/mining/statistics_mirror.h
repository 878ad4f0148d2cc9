#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/error.h"
#include "daemon/mining/statistics.h"
#include "daemon/store/sql/sqlite.h"

namespace mining {

// Every device's measured candidates since one reading, as the history
// summaries hold them.
struct MeasuredDevices {
  std::map<int64_t, std::shared_ptr<const DeviceStatistics::Candidates>> devices;
  // Devices with a clock setting stored as anything but a whole number: only
  // the statements compare it rightly, so they are left to them.
  std::set<int64_t> odd;
};

// The summaries of every candidate, kept in memory between passes. Reading
// them all costs more with every candidate the history has seen, while a
// pass changes a few: the schema numbers every change of a candidate's
// summaries (`summary_change`), and a read takes only the candidates
// changed since the number it last saw.
//
// Only what the reading thread sees as committed is kept. Inside a writing
// transaction, which may yet roll back, the changes are laid over a copy.
// One per database (Database::Kept); safe to share between threads.
class StatisticsMirror {
 public:
  // Every candidate's summaries since `after` (none: since the beginning),
  // current as this thread sees the database. The caller has checked that
  // the summaries answer for `after` (Summarized).
  tolvane::Result<std::shared_ptr<const MeasuredDevices>> Read(store::sql::Database& db,
                                                               std::optional<int64_t> after);

  // Where a candidate's statistics sit in MeasuredDevices.
  struct Place {
    int64_t device = 0;
    DeviceStatistics::Key key;
    // Not among the device's candidates: the device is left to the
    // statements.
    bool odd = false;
  };

 private:
  struct Kept {
    std::optional<int64_t> after;
    // The newest change the summaries below include.
    int64_t seq = 0;
    // Candidates with summaries since `after`.
    std::map<int64_t, Place> places;
    // Per device, its candidates with an odd clock setting.
    std::map<int64_t, int> odd;
    std::shared_ptr<MeasuredDevices> measured;
  };

  tolvane::Result<std::shared_ptr<const MeasuredDevices>> Full(store::sql::Database& db,
                                                               std::optional<int64_t> after,
                                                               bool keep);

  std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace mining
