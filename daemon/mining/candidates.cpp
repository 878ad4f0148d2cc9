/*
 * Works out which miner versions may run on a device and gathers their benchmark statistics, the
 * user's settings and whatever keeps them from starting now. A catalogue is loaded first with the
 * parts that do not depend on the device; the per-device functions then match the device's family
 * against it and join the results by combination and version id. Family support and statistics are
 * read on first demand and kept behind the catalogue's shared pointers, so even a const catalogue
 * fills up as devices are handled, and its copies share what was read.
 */
#include "daemon/mining/candidates.h"

#include <fmt/core.h>

#include <set>
#include <utility>

#include "common/text.h"
#include "daemon/catalogue/builtin.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/benchmark.h"
#include "daemon/mining/configuration.h"

namespace mining {
namespace {

using tolvane::Error;
using tolvane::Result;
using Versions = std::vector<std::shared_ptr<store::MinerVersion>>;

// An unset flag counts as not integrated, so such a device still gets candidates.
bool Integrated(const store::Device& device) { return device.Integrated.value_or(false); }

// The newest version of every miner that has one, in miner id order, each
// with its miner attached. They do not depend on the combination, so a
// device's combinations share them. Every version is read at once, newest
// first within each miner, rather than one read per miner.
Result<Versions> NewestVersions(const store::Client& client) {
  auto versions = client.MinerVersion.Query()
                      .WithMiner()
                      .Order(store::Asc("miner_id"), store::Desc("published_at"))
                      .All();
  if (!versions) return std::unexpected(versions.error());
  Versions newest;
  for (auto& version : *versions) {
    // The sort puts a miner's versions side by side, newest first, so comparing with the last kept
    // version is enough. Rows (miner 3, v2), (miner 3, v1), (miner 5, v4) leave v2 and v4.
    if (newest.empty() || newest.back()->MinerID != version->MinerID) {
      newest.push_back(std::move(version));
    }
  }
  return newest;
}

// The (combination, miner version) pairs a device's family supports among
// the catalogue's implementations. Two statements per device family, rather
// than two per combination and version.
Result<SupportedPairs> ReadSupportedOn(const store::Client& client,
                                       const CandidateCatalogue& catalogue,
                                       const store::Device& device) {
  auto family = client.DeviceFamily.Query()
                    .Where(store::devicefamily::DeviceTypeID(device.TypeID),
                           store::devicefamily::VendorID(device.VendorID))
                    .First();
  // Checked before the shortcut for an empty catalogue, so a missing family is an error even when
  // no version is stored.
  if (!family) return std::unexpected(family.error());
  SupportedPairs supported;
  if (catalogue.versions.empty()) return supported;
  auto supports = client.Support.Query().Where(store::support::DeviceFamilyID((*family)->ID)).All();
  if (!supports) return std::unexpected(supports.error());
  std::set<int64_t> supported_implementations;
  for (const auto& support : *supports) {
    supported_implementations.insert(support->AlgorithmCombinationImplementationID);
  }
  for (const auto& implementation : catalogue.implementations) {
    // The catalogue holds implementations of the newest versions alone, so support rows that
    // belong to an older version find no match here and drop out.
    if (supported_implementations.contains(implementation->ID)) {
      supported.emplace(implementation->AlgorithmCombinationID, implementation->MinerVersionID);
    }
  }
  return supported;
}

// Looks the family up in the shared map and reads it on a miss. The pointer returned leads into
// that map; std::map does not move its entries on insertion, so it stays valid while later
// families are added, as long as the map itself lives. A failed read is not stored, and the next
// device of the family tries again.
Result<const SupportedPairs*> SupportedOn(const store::Client& client,
                                          const CandidateCatalogue& catalogue,
                                          const store::Device& device) {
  const std::pair<int64_t, int64_t> family{device.TypeID, device.VendorID};
  auto known = catalogue.supported->find(family);
  if (known == catalogue.supported->end()) {
    auto read = ReadSupportedOn(client, catalogue, device);
    if (!read) return std::unexpected(read.error());
    known = catalogue.supported->emplace(family, *std::move(read)).first;
  }
  return &known->second;
}

// The versions that implement the combination and support the family, in
// miner id order.
Versions Supporting(const CandidateCatalogue& catalogue, const SupportedPairs& supported,
                    int64_t combination_id) {
  Versions out;
  for (const auto& version : catalogue.versions) {
    // The pair is combination first, version second, as ReadSupportedOn stored it. Both are plain
    // int64_t, so a swapped pair would compile and quietly match the wrong rows.
    if (supported.contains({combination_id, version->ID})) out.push_back(version);
  }
  return out;
}

// The newest versions and their implementations, without the rest of the
// catalogue.
Result<CandidateCatalogue> LoadVersions(const store::Client& client) {
  auto versions = NewestVersions(client);
  if (!versions) return std::unexpected(versions.error());
  CandidateCatalogue catalogue;
  catalogue.versions = std::move(*versions);
  // Without versions there are no ids to filter by, and the implementations stay empty.
  if (catalogue.versions.empty()) return catalogue;
  std::vector<int64_t> version_ids;
  for (const auto& version : catalogue.versions) version_ids.push_back(version->ID);
  // One implementation per version and combination (a unique index).
  auto implementations = client.AlgorithmCombinationImplementation.Query()
                             .Where(store::FieldIn<store::AlgorithmCombinationImplementation>(
                                 "miner_version_id", version_ids))
                             .All();
  if (!implementations) return std::unexpected(implementations.error());
  catalogue.implementations = std::move(*implementations);
  return catalogue;
}

// A device's candidates per combination, in the catalogue's order.
Result<std::vector<AlgorithmCombinationMiners>> CombinationsMiners(
    const store::Client& client, const store::Device& device, const CandidateCatalogue& catalogue) {
  std::vector<AlgorithmCombinationMiners> out;
  // Tested before the family is looked up, so an integrated device gives an empty list rather than
  // an error when its family is not in the catalogue.
  if (Integrated(device)) return out;
  auto supported = SupportedOn(client, catalogue, device);
  if (!supported) return std::unexpected(supported.error());
  for (const auto& combination : catalogue.combinations) {
    Versions miners = Supporting(catalogue, **supported, combination->ID);
    // A combination without a candidate is left out, so the result can be shorter than the
    // catalogue's list, and positions in the two do not correspond.
    if (miners.empty()) continue;
    out.push_back({combination, std::move(miners)});
  }
  return out;
}

// The coin algorithms the computer of the newest reading has a pool for;
// none before the first reading.
Result<std::set<int64_t>> PooledCoinAlgorithms(const store::Client& client) {
  std::set<int64_t> pooled;
  auto reading = hardware::LastReading(client);
  if (!reading) return std::unexpected(reading.error());
  if (!*reading) return pooled;
  auto pools = client.Pool.Query().Where(store::pool::ComputerID((*reading)->ComputerID)).All();
  if (!pools) return std::unexpected(pools.error());
  for (const auto& pool : *pools) pooled.insert(pool->CoinAlgorithmID);
  return pooled;
}

// Both the start of the reason text and the mark by which the caller recognises this cause.
// Unavailable must keep writing it first, and no other reason may begin with it, or NoPool would
// be set wrongly.
constexpr std::string_view kNoPool = "no pool for ";

// Why the candidate cannot start now, for a cause outside it.
std::optional<std::string> Unavailable(const CandidateCatalogue& catalogue,
                                       const store::AlgorithmCombination& combination,
                                       const store::MinerVersion& version) {
  // Without a pool for each of its coins the miner has nowhere to mine;
  // the service's next pool list may bring one.
  for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
    // The first coin algorithm without a pool decides. For a combination of coin algorithms 1 and
    // 7 with pools for 1 alone, the loop passes 1 and reports 7. This runs before the install
    // check, so a candidate held back by both causes is reported as lacking a pool.
    if (!coin_algorithm || catalogue.pooled.contains(coin_algorithm->ID)) continue;
    const auto& coin = coin_algorithm->Edges.Coin;
    return fmt::format("{}{} on this computer", kNoPool,
                       coin ? coin->Name : std::to_string(coin_algorithm->ID));
  }
  if (const miners::InstallBackoff* installs = catalogue.waits.installs) {
    // No countdown in the text: the log repeats it only when it changes.
    if (installs->WaitLeft(version.ID, catalogue.waits.now) > 0) {
      return fmt::format("its install failed and is tried again later: {}",
                         installs->Reason(version.ID));
    }
  }
  return std::nullopt;
}

}  // namespace

// Falls back to the miner's id when the version was read without its miner attached, giving a name
// such as "miner 3" followed by the version.
std::string CandidateName(const store::MinerVersion& version) {
  const auto& miner = version.Edges.Miner;
  return fmt::format("{} {}", miner ? miner->Name : fmt::format("miner {}", version.MinerID),
                     tolvane::LogText(version.Version));
}

// DeviceByID reports a missing device as a success holding null. That case becomes a not-found
// error here, so callers may dereference the device once they have checked the result.
Result<std::shared_ptr<store::Device>> RequireDevice(const store::Client& client,
                                                     int64_t device_id) {
  auto device = hardware::DeviceByID(client, device_id);
  if (!device) return device;
  if (!*device) {
    return tolvane::Fail(Error::Wrap(fmt::format("failed to load device {}", device_id),
                                     store::NewNotFoundError(store::Entity<store::Device>::Table)));
  }
  return device;
}

// Reads what the devices of a pass have in common and leaves support and statistics to be filled
// on demand. The reset has to be read before Summarized, which takes its reading id, and both
// values are later handed to the statistics load, so they must come from the same reset.
Result<CandidateCatalogue> LoadCandidateCatalogue(const store::Client& client,
                                                 CandidateCatalogue::Waits waits) {
  auto catalogue = LoadVersions(client);
  if (!catalogue) return catalogue;
  // Copies a raw pointer to the install waits, not the waits themselves; what it points at must
  // outlive the catalogue and its copies.
  catalogue->waits = waits;
  auto pooled = PooledCoinAlgorithms(client);
  if (!pooled) return std::unexpected(pooled.error());
  catalogue->pooled = std::move(*pooled);
  auto combinations = catalogue::AlgorithmCombinationsByID(
      client,
      std::vector<int64_t>(std::begin(catalogue::combinations), std::end(catalogue::combinations)));
  if (!combinations) return std::unexpected(combinations.error());
  catalogue->combinations = std::move(*combinations);
  auto after = LastBenchmarkResetReadingID(client);
  if (!after) return std::unexpected(after.error());
  catalogue->after_reading_id = *after;
  auto summarized = Summarized(*client.config.db, *after);
  if (!summarized) return std::unexpected(summarized.error());
  catalogue->summarized = *summarized;
  return catalogue;
}

// Loads just the versions and their implementations, since pools, resets and statistics play no
// part in which versions are candidates.
Result<Versions> DeviceAlgorithmCombinationMiners(const store::Client& client, int64_t device_id,
                                                  int64_t combination_id) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  if (Integrated(**device)) return Versions{};
  auto catalogue = LoadVersions(client);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto supported = SupportedOn(client, *catalogue, **device);
  if (!supported) return std::unexpected(supported.error());
  return Supporting(*catalogue, **supported, combination_id);
}

// Pools and install waits do not filter this list: a candidate that cannot start now is still in
// it.
Result<std::vector<AlgorithmCombinationMiners>> DeviceAlgorithmCombinationsMiners(
    const store::Client& client, int64_t device_id) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  auto catalogue = LoadCandidateCatalogue(client);
  if (!catalogue) return std::unexpected(catalogue.error());
  return CombinationsMiners(client, **device, *catalogue);
}

// Loads a fresh catalogue on each call. For several devices, load one catalogue and pass it to the
// overloads below, so that the statistics and family support are read once.
Result<std::vector<AlgorithmCombinationMinersWithStats>> DeviceAlgorithmCombinationsMinersWithStats(
    const store::Client& client, int64_t device_id) {
  auto catalogue = LoadCandidateCatalogue(client);
  if (!catalogue) return std::unexpected(catalogue.error());
  return DeviceAlgorithmCombinationsMinersWithStats(client, device_id, *catalogue);
}

Result<std::vector<AlgorithmCombinationMinersWithStats>> DeviceAlgorithmCombinationsMinersWithStats(
    const store::Client& client, int64_t device_id, const CandidateCatalogue& catalogue) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  return DeviceAlgorithmCombinationsMinersWithStats(client, **device, catalogue);
}

// Joins the candidates with statistics, settings and availability. Any failed read ends the whole
// call with its error, so a caller does not get a partial list.
Result<std::vector<AlgorithmCombinationMinersWithStats>> DeviceAlgorithmCombinationsMinersWithStats(
    const store::Client& client, const store::Device& device, const CandidateCatalogue& catalogue) {
  auto combinations = CombinationsMiners(client, device, catalogue);
  if (!combinations) return std::unexpected(combinations.error());

  // Every device's statistics at once, rather than two reads per
  // candidate, and all of the device's settings in one read per level.
  const int64_t device_id = device.ID;
  // A reference into the shared slot, not a copy: filling it here serves the later devices that
  // use this catalogue. The slot is assigned after a successful load, so a failure leaves it empty
  // and the next call reads again.
  std::optional<StatisticsSince>& every = *catalogue.statistics;
  if (!every) {
    auto read = StatisticsSince::Load(client, catalogue.after_reading_id, catalogue.rewards,
                                      catalogue.summarized);
    if (!read) return std::unexpected(read.error());
    every = std::move(*read);
  }
  const DeviceStatistics statistics = every->Of(device_id);
  auto settings = DeviceSettings::Load(client, device_id);
  if (!settings) return std::unexpected(settings.error());

  std::vector<AlgorithmCombinationMinersWithStats> out;
  for (auto& entry : *combinations) {
    const int64_t combination_id = entry.AlgorithmCombination->ID;
    auto configuration = settings->Combination(combination_id);
    AlgorithmCombinationMinersWithStats with{entry.AlgorithmCombination, {}, configuration};
    for (auto& version : entry.Miners) {
      // Exclusions belong to the miner, so they outlive its versions.
      auto miner_configuration = settings->Miner(combination_id, version->MinerID);
      // The combination's tuning goes into the lookup because a result counts for the clock
      // settings it was measured under. The configuration is dereferenced for this, so it has to
      // be non-null even when nothing is stored, which the unsaved default provides.
      auto stats = statistics.Of(combination_id, version->ID, TuningOf(*configuration));
      if (!stats) return std::unexpected(stats.error());
      // The reason is recorded beside the statistics instead of dropping the candidate, so whoever
      // chooses can still see its verdict and explain why it was passed over.
      auto unavailable = Unavailable(catalogue, *entry.AlgorithmCombination, *version);
      // Must be worked out before the next statement moves the text away.
      const bool no_pool = unavailable && unavailable->starts_with(kNoPool);
      with.Miners.push_back({version, std::move(*stats), std::move(miner_configuration),
                             std::move(unavailable), no_pool});
    }
    out.push_back(std::move(with));
  }
  return out;
}

}  // namespace mining
