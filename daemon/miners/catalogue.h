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
#include "daemon/settings.h"
#include "daemon/store/client.h"

// The miner rows, their versions from the miners' release listings, and
// the support matrix (which version implements which combination on which
// device family) from the descriptors. Rows are only added; a miner's stamp
// is the one value rewritten.

namespace miners {

// What the download of a miner version checks its archive against.
struct AssetCheck {
  // Bytes, as the listing states them.
  int64_t size = 0;
  // Lower-case hexadecimal SHA-256, when the listing gives a digest.
  std::optional<std::string> sha256;
};

// The checks of the chosen assets by download address, as the newest
// listing gave them. Held in memory: the version rows keep the address and
// the size, but have no place for a digest. Read from any task.
class AssetChecks {
 public:
  void Put(const std::string& url, AssetCheck check);
  std::optional<AssetCheck> Find(std::string_view url) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AssetCheck, std::less<>> checks_;
};

// What a refresh of the miner catalogue works with.
struct CatalogueSource {
  const store::Client& client;
  // The code-hosting API's base address and the release repositories.
  const tolvane::Settings& settings;
  // Stamps the miner rows.
  tolvane::Clock clock = tolvane::SystemMillis;
  // Receives the check of every chosen asset; may be null.
  AssetChecks* assets = nullptr;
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
