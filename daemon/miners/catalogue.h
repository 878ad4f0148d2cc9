#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/miners/download.h"
#include "daemon/settings.h"
#include "daemon/store/client.h"

// The miner rows, their versions from the miners' release listings, and
// the support matrix (which version implements which combination on which
// device family) from the descriptors. Rows are only added; a miner's stamp
// is the one value rewritten.

namespace miners {

// What the newest listing states about each chosen archive (its size, and
// its SHA-256 digest when it gives one), by download address. Held in
// memory: the version rows keep the address and the size, but have no
// place for a digest. Read from any task.
class ArchiveExpectations {
 public:
  void Put(const std::string& url, ArchiveExpectation expected);
  std::optional<ArchiveExpectation> Find(std::string_view url) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ArchiveExpectation, std::less<>> expected_;
};

// What a refresh of the miner catalogue works with.
struct CatalogueSource {
  const store::Client& client;
  // The code-hosting API's base address and the release repositories.
  const tolvane::Settings& settings;
  // Stamps the miner rows.
  tolvane::Clock clock = tolvane::SystemMillis;
  // Receives what the listing states about every chosen archive; may be
  // null.
  ArchiveExpectations* archives = nullptr;
};

// The newest stamp of all miner rows; none when there is no miner row.
tolvane::Result<std::optional<int64_t>> MinersLastUpdatedAt(const store::Client& client);

// For each miner in order: stamp (or create) its row, fetch its release
// listing and store a version for every release with a Windows ZIP asset.
// The first error ends the refresh; what was stored before it stays.
tolvane::Result<std::vector<std::shared_ptr<store::Miner>>> UpdateMiners(
    const CatalogueSource& source);

// The row `id`, stamped `now`; created with `name` when missing (a stored
// name is kept).
tolvane::Result<std::shared_ptr<store::Miner>> MinerUpdateOrCreate(const store::Client& client,
                                                                   int64_t id,
                                                                   const std::string& name,
                                                                   int64_t now);

// The miner's version of that text as stored, or a new one with `values`
// (version, publication time, notes, download address and size).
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
