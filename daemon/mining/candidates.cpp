#include "daemon/mining/candidates.h"

#include <fmt/core.h>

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

// What a device's candidates are chosen from: its family and the newest
// miner versions.
struct Basis {
  int64_t family_id = 0;
  Versions versions;
};

Result<Basis> BasisOf(const store::Client& client, const store::Device& device) {
  auto family = client.DeviceFamily.Query()
                    .Where(store::devicefamily::DeviceTypeID(device.TypeID),
                           store::devicefamily::VendorID(device.VendorID))
                    .First();
  if (!family) return std::unexpected(family.error());
  auto versions = NewestVersions(client);
  if (!versions) return std::unexpected(versions.error());
  return Basis{(*family)->ID, std::move(*versions)};
}

// The versions that implement the combination and support the family.
Result<Versions> Supporting(const store::Client& client, const Basis& basis,
                            int64_t combination_id) {
  namespace acimpl = store::algorithmcombinationimplementation;
  Versions out;
  for (const auto& version : basis.versions) {
    auto implementation = client.AlgorithmCombinationImplementation.Query()
                              .Where(acimpl::AlgorithmCombinationID(combination_id),
                                     acimpl::MinerVersionID(version->ID))
                              .First();
    if (store::IsNotFound(implementation)) continue;
    if (!implementation) return std::unexpected(implementation.error());
    auto support =
        client.Support.Query()
            .Where(store::support::DeviceFamilyID(basis.family_id),
                   store::support::AlgorithmCombinationImplementationID((*implementation)->ID))
            .First();
    if (store::IsNotFound(support)) continue;
    if (!support) return std::unexpected(support.error());
    out.push_back(version);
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
  return Supporting(client, *basis, combination_id);
}

Result<std::vector<AlgorithmCombinationMiners>> DeviceAlgorithmCombinationsMiners(
    const store::Client& client, int64_t device_id) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  std::vector<AlgorithmCombinationMiners> out;
  if (Integrated(**device)) return out;
  auto basis = BasisOf(client, **device);
  if (!basis) return std::unexpected(basis.error());
  for (int64_t id : catalogue::combinations) {
    auto combination = catalogue::AlgorithmCombinationByID(client, id);
    if (!combination) return std::unexpected(combination.error());
    auto miners = Supporting(client, *basis, id);
    if (!miners) return std::unexpected(miners.error());
    if (miners->empty()) continue;
    out.push_back({std::move(*combination), std::move(*miners)});
  }
  return out;
}

Result<std::vector<AlgorithmCombinationMinersWithStats>> DeviceAlgorithmCombinationsMinersWithStats(
    const store::Client& client, int64_t device_id) {
  auto combinations = DeviceAlgorithmCombinationsMiners(client, device_id);
  if (!combinations) return std::unexpected(combinations.error());
  auto after = LastBenchmarkResetReadingID(client);
  if (!after) return std::unexpected(after.error());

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
      auto stats = DeviceAlgorithmCombinationMinerVersionStats(
          client, {.DeviceID = device_id,
                   .AlgorithmCombinationID = combination_id,
                   .MinerVersionID = version->ID,
                   .tuning = TuningOf(**configuration),
                   .AfterReadingID = *after});
      if (!stats) return std::unexpected(stats.error());
      with.Miners.push_back({version, std::move(*stats), *miner_configuration});
    }
    out.push_back(std::move(with));
  }
  return out;
}

}  // namespace mining
