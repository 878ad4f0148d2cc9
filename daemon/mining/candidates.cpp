#include "daemon/mining/candidates.h"

#include <fmt/core.h>

#include <set>
#include <utility>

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

bool Integrated(const store::Device& device) { return device.Integrated.value_or(false); }

// The newest version of every miner that has one, in miner id order, each
// with its miner attached. They do not depend on the combination, so a
// device's combinations share them.
Result<Versions> NewestVersions(const store::Client& client) {
  auto miners = client.Miner.Query().Order(store::Asc("id")).All();
  if (!miners) return std::unexpected(miners.error());
  Versions newest;
  for (const auto& miner : *miners) {
    auto version = client.MinerVersion.Query()
                       .Where(store::minerversion::MinerID(miner->ID))
                       .WithMiner()
                       .Order(store::Desc("published_at"))
                       .First();
    if (store::IsNotFound(version)) continue;
    if (!version) return std::unexpected(version.error());
    newest.push_back(*version);
  }
  return newest;
}

// What a device's candidates are chosen from: the newest miner versions and
// which of them implement each combination on the device's family. Read
// once per device in two statements, rather than two per combination and
// version.
struct Basis {
  Versions versions;
  // (combination, miner version) pairs supported on the family.
  std::set<std::pair<int64_t, int64_t>> supported;
};

Result<Basis> BasisOf(const store::Client& client, const store::Device& device) {
  auto family = client.DeviceFamily.Query()
                    .Where(store::devicefamily::DeviceTypeID(device.TypeID),
                           store::devicefamily::VendorID(device.VendorID))
                    .First();
  if (!family) return std::unexpected(family.error());
  auto versions = NewestVersions(client);
  if (!versions) return std::unexpected(versions.error());
  Basis basis{std::move(*versions), {}};
  if (basis.versions.empty()) return basis;

  std::vector<int64_t> version_ids;
  for (const auto& version : basis.versions) version_ids.push_back(version->ID);
  // One implementation per version and combination (a unique index).
  auto implementations =
      client.AlgorithmCombinationImplementation.Query()
          .Where(store::FieldIn<store::AlgorithmCombinationImplementation>("miner_version_id",
                                                                           version_ids))
          .All();
  if (!implementations) return std::unexpected(implementations.error());
  auto supports =
      client.Support.Query().Where(store::support::DeviceFamilyID((*family)->ID)).All();
  if (!supports) return std::unexpected(supports.error());
  std::set<int64_t> supported_implementations;
  for (const auto& support : *supports) {
    supported_implementations.insert(support->AlgorithmCombinationImplementationID);
  }
  for (const auto& implementation : *implementations) {
    if (supported_implementations.contains(implementation->ID)) {
      basis.supported.emplace(implementation->AlgorithmCombinationID,
                              implementation->MinerVersionID);
    }
  }
  return basis;
}

// The versions that implement the combination and support the family, in
// miner id order.
Versions Supporting(const Basis& basis, int64_t combination_id) {
  Versions out;
  for (const auto& version : basis.versions) {
    if (basis.supported.contains({combination_id, version->ID})) out.push_back(version);
  }
  return out;
}

}  // namespace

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

Result<Versions> DeviceAlgorithmCombinationMiners(const store::Client& client, int64_t device_id,
                                                  int64_t combination_id) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  if (Integrated(**device)) return Versions{};
  auto basis = BasisOf(client, **device);
  if (!basis) return std::unexpected(basis.error());
  return Supporting(*basis, combination_id);
}

Result<std::vector<AlgorithmCombinationMiners>> DeviceAlgorithmCombinationsMiners(
    const store::Client& client, int64_t device_id) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  std::vector<AlgorithmCombinationMiners> out;
  if (Integrated(**device)) return out;
  auto basis = BasisOf(client, **device);
  if (!basis) return std::unexpected(basis.error());
  auto combinations = catalogue::AlgorithmCombinationsByID(
      client, std::vector<int64_t>(std::begin(catalogue::combinations),
                                   std::end(catalogue::combinations)));
  if (!combinations) return std::unexpected(combinations.error());
  for (auto& combination : *combinations) {
    Versions miners = Supporting(*basis, combination->ID);
    if (miners.empty()) continue;
    out.push_back({std::move(combination), std::move(miners)});
  }
  return out;
}

Result<std::vector<AlgorithmCombinationMinersWithStats>> DeviceAlgorithmCombinationsMinersWithStats(
    const store::Client& client, int64_t device_id) {
  auto combinations = DeviceAlgorithmCombinationsMiners(client, device_id);
  if (!combinations) return std::unexpected(combinations.error());
  auto after = LastBenchmarkResetReadingID(client);
  if (!after) return std::unexpected(after.error());

  // All candidates' statistics at once, rather than two reads each.
  auto statistics = DeviceStatistics::Load(client, device_id, *after);
  if (!statistics) return std::unexpected(statistics.error());

  std::vector<AlgorithmCombinationMinersWithStats> out;
  for (auto& entry : *combinations) {
    const int64_t combination_id = entry.AlgorithmCombination->ID;
    auto configuration =
        DeviceAlgorithmCombinationConfigurationGetOrDefault(client, device_id, combination_id);
    if (!configuration) return std::unexpected(configuration.error());
    AlgorithmCombinationMinersWithStats with{entry.AlgorithmCombination, {}, *configuration};
    for (auto& version : entry.Miners) {
      // Exclusions belong to the miner, so they outlive its versions.
      auto miner_configuration = DeviceAlgorithmCombinationMinerConfigurationGetOrDefault(
          client, device_id, combination_id, version->MinerID);
      if (!miner_configuration) return std::unexpected(miner_configuration.error());
      auto stats = statistics->Of(combination_id, version->ID, TuningOf(**configuration));
      if (!stats) return std::unexpected(stats.error());
      with.Miners.push_back({version, std::move(*stats), *miner_configuration});
    }
    out.push_back(std::move(with));
  }
  return out;
}

}  // namespace mining
