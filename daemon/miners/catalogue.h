#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/miners/backoff.h"
#include "daemon/settings.h"
#include "daemon/store/client.h"

// The miner rows, their versions from the miners' release listings, and
// the support matrix (which version implements which combination on which
// device family) from the descriptors. Rows are only added; a miner's stamp
// and a version's archive digest are the values rewritten.

namespace miners {

// What a refresh of the miner catalogue works with.
struct CatalogueSource {
  const store::Client& client;
  // The code-hosting API's base address and the release repositories.
  const tolvane::Settings& settings;
  // Stamps the miner rows.
  tolvane::Clock clock = tolvane::SystemMillis;
  // The miners (by id) whose listing could not be fetched while they had no
  // version stored, each waiting for its next try; null: none is kept.
  Backoff* listings = nullptr;
};

// The newest stamp of all miner rows; none when there is no miner row.
tolvane::Result<std::optional<int64_t>> MinersLastUpdatedAt(const store::Client& client);

// For each miner in order: stamp (or create) its row, fetch its release
// listing and store a version for every release with a Windows ZIP asset.
// A miner whose listing fails does not keep the others from their refresh:
// the first error is returned once every miner was tried, and what was
// stored stays. A miner that has no version stored and whose listing
// failed waits in source.listings for its next try (RetryMinerListings):
// without a version it has no candidate at all.
tolvane::Result<std::vector<std::shared_ptr<store::Miner>>> UpdateMiners(
    const CatalogueSource& source);

// The same for the miners whose wait in source.listings is over, only.
tolvane::Result<std::vector<std::shared_ptr<store::Miner>>> RetryMinerListings(
    const CatalogueSource& source);

// The row `id`, stamped `now`; created with `name` when missing (a stored
// name is kept).
tolvane::Result<std::shared_ptr<store::Miner>> MinerUpdateOrCreate(const store::Client& client,
                                                                   int64_t id,
                                                                   const std::string& name,
                                                                   int64_t now);

// The miner's version of that text as stored, or a new one with `values`
// (version, publication time, notes, download address, size and digest). A
// stored version whose download address is the one in `values` takes the
// listing's archive: its size and digest together when the size changed
// (the asset was replaced at the same address; a listing without a digest
// then leaves none), else the digest when `values` has one.
tolvane::Result<std::shared_ptr<store::MinerVersion>> MinerVersionGetOrCreate(
    const store::Client& client, const store::Miner& miner, const store::MinerVersion& values);

tolvane::Result<std::shared_ptr<store::Miner>> MinerByID(const store::Client& client, int64_t id);

// Completes the support matrix for every stored version of every miner.
tolvane::Status UpdateAlgorithmCombinationImplementations(const store::Client& client);

tolvane::Result<std::shared_ptr<store::AlgorithmCombinationImplementation>>
UpdateAlgorithmCombinationImplementation(const store::Client& client,
                                         const store::MinerVersion& version,
                                         const store::AlgorithmCombination& combination);

tolvane::Status UpdateSupport(const store::Client& client,
                              const store::AlgorithmCombinationImplementation& implementation,
                              const store::DeviceFamily& family);

}  // namespace miners
