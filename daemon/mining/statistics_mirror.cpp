#include "daemon/mining/statistics_mirror.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/mining/summary_sums.h"

namespace mining {
namespace {

using store::sql::Row;
using store::sql::Value;
using summary_sums::Sums;
using tolvane::Result;
using tolvane::Status;
using Candidates = DeviceStatistics::Candidates;
using Place = StatisticsMirror::Place;

// The candidate, its device, combination, version and clock settings first,
// then its summary rows since the reading. CROSS JOIN keeps the candidates
// outside, so each candidate's rows since the reading are sought instead of
// every reset's being scanned.
constexpr std::string_view kCandidateColumns =
    "SELECT `summary_candidate`.`id`, `summary_candidate`.`device_id`, "
    "`summary_candidate`.`algorithm_combination_id`, `summary_candidate`.`miner_version_id`, "
    "`summary_candidate`.`core_clock_locked`, `summary_candidate`.`core_clock_vf_offset`, "
    "`summary_candidate`.`memory_clock_locked`, `summary_candidate`.`memory_clock_vf_offset`, ";
constexpr int kSummaryColumn = 8;
constexpr std::string_view kSampleRows =
    "`summary_candidate_sample`.`coin_algorithm_id`, `summary_candidate_sample`.`sample_count`, "
    "`summary_candidate_sample`.`settled_count`, `summary_candidate_sample`.`settled_hashrate_sum` "
    "{} CROSS JOIN `summary_candidate_sample` ON `summary_candidate_sample`.`candidate_id` = "
    "`summary_candidate`.`id` WHERE `summary_candidate_sample`.`since_reading_id` >= ?{}";
constexpr std::string_view kProcessRows =
    "`summary_candidate_process`.`process_count`, `summary_candidate_process`.`max_duration`, "
    "`summary_candidate_process`.`error_count` {} CROSS JOIN `summary_candidate_process` ON "
    "`summary_candidate_process`.`candidate_id` = `summary_candidate`.`id` WHERE "
    "`summary_candidate_process`.`since_reading_id` >= ?{}";
constexpr std::string_view kEveryCandidate = "FROM `summary_candidate`";
constexpr std::string_view kChangedCandidates =
    "FROM `summary_change` CROSS JOIN `summary_candidate` ON `summary_candidate`.`id` = "
    "`summary_change`.`candidate_id`";
constexpr std::string_view kChangedSince = " AND `summary_change`.`seq` > ?";

// Past this many changed candidates (a rebuild changes them all) one read of
// every candidate costs less than the changes one by one.
constexpr size_t kManyChanges = 64;

struct Reads {
  std::string samples;
  std::string processes;
};

Reads ReadsOf(bool changed) {
  auto one = [&](std::string_view rows) {
    return std::string(kCandidateColumns)
        .append(fmt::format(fmt::runtime(rows), changed ? kChangedCandidates : kEveryCandidate,
                            changed ? kChangedSince : ""));
  };
  return {one(kSampleRows), one(kProcessRows)};
}

struct Read {
  Place place;
  Sums sums;
};

// Every candidate's summaries since `after`, or only those of the
// candidates changed after `seq`.
Result<std::map<int64_t, Read>> ReadCandidates(store::sql::Database& db,
                                               std::optional<int64_t> after,
                                               std::optional<int64_t> changed_after) {
  static const Reads kEvery = ReadsOf(false);
  static const Reads kChanged = ReadsOf(true);
  const Reads& reads = changed_after ? kChanged : kEvery;
  std::map<int64_t, Read> out;
  // A candidate's rows come one after another, and both reads meet the
  // same candidates: each is looked up once.
  int64_t last_id = 0;
  Read* last = nullptr;
  auto read_of = [&](const Row& row) -> Read& {
    const int64_t id = row.Int64(0);
    if (last != nullptr && id == last_id) return *last;
    last_id = id;
    auto [known, added] = out.try_emplace(id);
    if (added) {
      Place& place = known->second.place;
      place.device = row.Int64(1);
      auto clock = [&](int i) -> std::optional<int64_t> {
        if (row.IsNull(i)) return std::nullopt;
        if (row.Type(i) != SQLITE_INTEGER) place.odd = true;
        return row.Int64(i);
      };
      place.key = {row.Int64(2), row.Int64(3), clock(4), clock(5), clock(6), clock(7)};
    }
    last = &known->second;
    return *last;
  };
  std::vector<Value> args = {after.value_or(0)};
  if (changed_after) args.emplace_back(*changed_after);
  Status read = db.Query(reads.samples, args, [&](const Row& row) -> Status {
    read_of(row).sums.AddSamples(row, kSummaryColumn);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  last = nullptr;
  read = db.Query(reads.processes, args, [&](const Row& row) -> Status {
    read_of(row).sums.AddProcesses(row, kSummaryColumn);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<int64_t> NewestChange(store::sql::Database& db) {
  int64_t seq = 0;
  Status read = db.Query("SELECT coalesce(max(`seq`), 0) FROM `summary_change`", {},
                         [&](const Row& row) -> Status {
                           seq = row.Int64(0);
                           return {};
                         });
  if (!read) return std::unexpected(read.error());
  return seq;
}

struct Changes {
  std::vector<int64_t> candidates;
  int64_t newest = 0;
};

Result<Changes> ChangesAfter(store::sql::Database& db, int64_t seq) {
  Changes out;
  out.newest = seq;
  const Value args[] = {seq};
  Status read = db.Query("SELECT `candidate_id`, `seq` FROM `summary_change` WHERE `seq` > ?", args,
                         [&](const Row& row) -> Status {
                           out.candidates.push_back(row.Int64(0));
                           out.newest = std::max(out.newest, row.Int64(1));
                           return {};
                         });
  if (!read) return std::unexpected(read.error());
  return out;
}

// A device's candidates to change in place: copied first while anyone else
// still holds them.
Candidates& Writable(MeasuredDevices& measured, int64_t device) {
  std::shared_ptr<const Candidates>& candidates = measured.devices[device];
  if (!candidates || candidates.use_count() > 1) {
    candidates =
        candidates ? std::make_shared<Candidates>(*candidates) : std::make_shared<Candidates>();
  }
  // Made here as non-const; nobody else holds it.
  return const_cast<Candidates&>(*candidates);
}

// Takes out the candidates `gone` (where `places` put them) and puts in
// `fresh`. Two candidates of one device never share clock settings while
// they are whole numbers; should they, the device is left to the
// statements, as a device with an odd clock is.
void Apply(const std::map<int64_t, Place>& places, const std::vector<int64_t>& gone,
           std::map<int64_t, Read>& fresh, MeasuredDevices& measured, std::map<int64_t, int>& odd) {
  for (int64_t id : gone) {
    auto was = places.find(id);
    if (was == places.end()) continue;
    const Place& place = was->second;
    if (place.odd) {
      if (--odd[place.device] == 0) odd.erase(place.device);
    } else {
      Candidates& candidates = Writable(measured, place.device);
      candidates.erase(place.key);
      if (candidates.empty()) measured.devices.erase(place.device);
    }
  }
  for (auto& [id, read] : fresh) {
    Place& place = read.place;
    if (!place.odd) {
      auto known = measured.devices.find(place.device);
      place.odd = known != measured.devices.end() && known->second->contains(place.key);
    }
    if (place.odd) {
      ++odd[place.device];
    } else {
      Writable(measured, place.device).emplace(place.key, read.sums.ToMeasured());
    }
  }
  measured.odd.clear();
  for (const auto& [device, count] : odd) measured.odd.insert(device);
}

}  // namespace

Result<std::shared_ptr<const MeasuredDevices>> StatisticsMirror::Full(store::sql::Database& db,
                                                                      std::optional<int64_t> after,
                                                                      bool keep) {
  Kept fresh;
  fresh.after = after;
  fresh.measured = std::make_shared<MeasuredDevices>();
  // Read before the summaries: a change committed in between is then read
  // again next time, never missed.
  if (keep) {
    auto newest = NewestChange(db);
    if (!newest) return std::unexpected(newest.error());
    fresh.seq = *newest;
  }
  auto candidates = ReadCandidates(db, after, std::nullopt);
  if (!candidates) return std::unexpected(candidates.error());
  Apply({}, {}, *candidates, *fresh.measured, fresh.odd);
  for (auto& [id, read] : *candidates) fresh.places.emplace(id, read.place);
  std::shared_ptr<const MeasuredDevices> out = fresh.measured;
  if (keep) kept_ = std::move(fresh);
  return out;
}

Result<std::shared_ptr<const MeasuredDevices>> StatisticsMirror::Read(
    store::sql::Database& db, std::optional<int64_t> after) {
  std::lock_guard lock(mutex_);
  const bool keep = !db.Writing();
  if (!kept_ || kept_->after != after) return Full(db, after, keep);
  auto changes = ChangesAfter(db, kept_->seq);
  if (!changes) return std::unexpected(changes.error());
  if (changes->candidates.empty()) return kept_->measured;
  if (changes->candidates.size() > kManyChanges) return Full(db, after, keep);
  auto fresh = ReadCandidates(db, after, kept_->seq);
  if (!fresh) return std::unexpected(fresh.error());
  // A candidate committed after the list was read is taken now, and again
  // next time.
  std::vector<int64_t> gone = std::move(changes->candidates);
  for (const auto& [id, read] : *fresh) gone.push_back(id);
  std::ranges::sort(gone);
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());

  if (!keep) {
    auto over = std::make_shared<MeasuredDevices>(*kept_->measured);
    std::map<int64_t, int> odd = kept_->odd;
    Apply(kept_->places, gone, *fresh, *over, odd);
    return over;
  }
  if (kept_->measured.use_count() > 1) {
    kept_->measured = std::make_shared<MeasuredDevices>(*kept_->measured);
  }
  Apply(kept_->places, gone, *fresh, *kept_->measured, kept_->odd);
  for (int64_t id : gone) kept_->places.erase(id);
  for (auto& [id, read] : *fresh) kept_->places.insert_or_assign(id, read.place);
  kept_->seq = changes->newest;
  return kept_->measured;
}

}  // namespace mining
