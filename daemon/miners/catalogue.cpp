/*
 * Fills the store with the miners, their released versions and the device families that each
 * version supports per algorithm combination. UpdateMiners and RetryMinerListings differ only in
 * which miners they pick: for each one, the shared path stamps its row, fetches its release
 * listing and stores a version for each release with a suitable ZIP.
 * UpdateAlgorithmCombinationImplementations then works from the versions already stored, so a new
 * version gets its links only when that runs after the refresh. Rows are looked up before they are
 * created, which lets a pass be repeated after a failure.
 */
#include "daemon/miners/catalogue.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timestamp.h"
#include "daemon/miners/json_value.h"
#include "daemon/miners/miner.h"
#include "daemon/store/get_or_create.h"
#include "daemon/version.h"

namespace miners {
namespace {

using tolvane::Result;
using tolvane::Status;

struct ReleaseAsset {
  std::string name;
  int64_t size = 0;
  std::string url;
  // As the listing gives it, whatever its form: a download checks it, and
  // refuses one it cannot check. None when the listing gives none.
  std::optional<std::string> digest;
};

struct Release {
  std::string tag;
  int64_t published_at = 0;
  std::string body;
  std::vector<ReleaseAsset> assets;
};

// Malformed JSON and unexpected values surface as json::Malformed from any depth and become one
// error here. A single bad release therefore rejects the whole listing, and no partial list is
// returned.
Result<std::vector<Release>> ParseReleases(std::string_view body) {
  try {
    nlohmann::json document = json::Parse(body);
    json::Value root(document);
    if (!document.is_array()) root.Fail("expected an array of releases");
    std::vector<Release> releases;
    for (const json::Value& item : root.List()) {
      Release& release = releases.emplace_back();
      release.tag = item["tag_name"].Text();
      release.body = item["body"].Text();
      // A release without a publication time keeps this zero instant. One that has a time which
      // cannot be parsed fails the listing instead.
      release.published_at = tolvane::kZeroInstantMillis;
      if (json::Value published = item["published_at"]; published.Present()) {
        auto millis = tolvane::ParseRfc3339Millis(published.Text());
        if (!millis) published.Fail("not an RFC 3339 time");
        release.published_at = *millis;
      }
      for (const json::Value& asset : item["assets"].List()) {
        json::Value digest = asset["digest"];
        // A missing size becomes 0, which MinerVersionGetOrCreate takes as unknown and never
        // writes over a stored size.
        release.assets.push_back(
            {asset["name"].Text(), asset["size"].OptionalInteger().value_or(0),
             asset["browser_download_url"].Text(),
             digest.Present() ? std::optional<std::string>(digest.Text()) : std::nullopt});
      }
    }
    return releases;
  } catch (const json::Malformed& malformed) {
    return tolvane::Fail(malformed.message);
  }
}

// The first page of the repository's release listing.
Result<std::vector<Release>> FetchReleases(const std::string& api_url, const Repo& repo) {
  // The path below is appended directly, so a base ending in "/api" and one ending in "/api/" must
  // give the same address.
  std::string base = api_url.ends_with('/') ? api_url : api_url + "/";
  net::HttpRequest request;
  request.url = fmt::format("{}repos/{}/{}/releases", base, repo.Owner, repo.Repo);
  request.headers = {
      {"Accept", "application/vnd.github.v3+json"},
      {"X-GitHub-Api-Version", "2022-11-28"},
      {"User-Agent", fmt::format("tolvaned/{}", tolvane::Version)},
  };
  // Plain http only where the settings allowed it: to a loopback host.
  if (base.starts_with("http://") && tolvane::IsAllowedServiceUrl(base)) {
    request.protocols = "http,https";
  }
  auto response = net::Send(request);
  if (!response) return std::unexpected(response.error());
  // Checked before parsing, so that an error answer's body is never read as a listing. The message
  // carries the address and the status line.
  if (response->status < 200 || response->status > 299) {
    return tolvane::Fail(fmt::format("GET {}: {}", request.url, response->Status()));
  }
  return ParseReleases(response->body);
}

// The first asset that is a ZIP archive for Windows.
const ReleaseAsset* WindowsZip(const Release& release) {
  // The result points into `release` and is valid only as long as its asset list is. Null means
  // that no asset fits, and UpdateMiner then passes over the release.
  for (const ReleaseAsset& asset : release.assets) {
    // Compared in lower case: "Miner-Win64.ZIP" passes both tests.
    std::string name = tolvane::AsciiLower(asset.name);
    if (name.find("win") != std::string::npos && name.ends_with(".zip")) return &asset;
  }
  return nullptr;
}

}  // namespace

// The latest stamp among all miner rows, or no value while there is none. Since UpdateMiner stamps
// before it fetches, this tells when a refresh was last attempted, not when one last succeeded.
Result<std::optional<int64_t>> MinersLastUpdatedAt(const store::Client& client) {
  auto newest = client.Miner.Query().Order(store::Desc("updated_at")).First();
  if (!newest) {
    if (store::IsNotFound(newest.error())) return std::nullopt;
    return std::unexpected(newest.error());
  }
  return (*newest)->UpdatedAt;
}

namespace {

// One miner's refresh: its row stamped (or created), its listing fetched and
// its versions stored.
Result<std::shared_ptr<store::Miner>> UpdateMiner(const CatalogueSource& source,
                                                  const MinerInfo& info) {
  // Stamped before the fetch: a failed fetch waits for the next refresh,
  // or for its own retry (source.listings) while the miner has no version.
  auto miner = MinerUpdateOrCreate(source.client, info.ID, info.Name, source.clock());
  if (!miner) return miner;
  auto releases =
      FetchReleases(source.settings.releases_api_url, Repository(info, source.settings));
  if (!releases) return std::unexpected(releases.error());
  for (const Release& release : *releases) {
    const ReleaseAsset* asset = WindowsZip(release);
    // A release without such an asset leaves no version row and does not count as a failure.
    if (asset == nullptr) continue;
    store::MinerVersion values;
    values.Version = release.tag;
    values.PublishedAt = release.published_at;
    values.Description = release.body;
    values.DownloadURL = asset->url;
    values.DownloadSize = asset->size;
    values.Digest = asset->digest;
    auto version = MinerVersionGetOrCreate(source.client, **miner, values);
    // The remaining releases are dropped and the miner counts as failed. Versions handled earlier
    // in the loop are not undone; the next refresh finds them again.
    if (!version) return std::unexpected(version.error());
  }
  return miner;
}

// Whether the miner has a version stored.
Result<bool> HasVersion(const store::Client& client, int64_t miner_id) {
  auto version = store::MaskNotFound(
      client.MinerVersion.Query()
          .Where(store::minerversion::HasMinerWith(store::miner::ID(miner_id)))
          .First());
  if (!version) return std::unexpected(version.error());
  return *version != nullptr;
}

// The refresh of the miners `wanted` picks, each on its own.
Result<std::vector<std::shared_ptr<store::Miner>>> UpdateMinersWhere(
    const CatalogueSource& source, const std::function<bool(const MinerInfo&)>& wanted) {
  std::vector<std::shared_ptr<store::Miner>> handled;
  std::optional<tolvane::Error> first;
  for (const MinerInfo& info : miners()) {
    if (!wanted(info)) continue;
    auto miner = UpdateMiner(source, info);
    if (miner) {
      // Ends any back-off left from earlier failed fetches, so RetryMinerListings no longer picks
      // this miner.
      if (source.listings != nullptr) source.listings->Succeeded(info.ID);
      handled.push_back(std::move(*miner));
      continue;
    }
    if (source.listings != nullptr) {
      auto has_version = HasVersion(source.client, info.ID);
      // Only a miner known to have no version gets an early retry. One with versions can wait for
      // the next full refresh, so its entry is removed; the same happens when the lookup fails.
      if (has_version && !*has_version) {
        source.listings->Failed(info.ID, source.clock(), miner.error().Message());
      } else {
        source.listings->Succeeded(info.ID);
      }
    }
    // One miner's listing says nothing of the others'.
    if (first) {
      // Only one error can be returned. If three miners fail, the first error goes to the caller
      // and the other two are logged here.
      tolvane::log::Print(tolvane::LogText("failed to update miners: " + miner.error().Message()));
    } else {
      first = miner.error();
    }
  }
  // The miners that were handled are not reported in this case, only the error.
  if (first) return tolvane::Fail(*first);
  return handled;
}

}  // namespace

Result<std::vector<std::shared_ptr<store::Miner>>> UpdateMiners(const CatalogueSource& source) {
  return UpdateMinersWhere(source, [](const MinerInfo&) { return true; });
}

Result<std::vector<std::shared_ptr<store::Miner>>> RetryMinerListings(
    const CatalogueSource& source) {
  // Without a back-off record nothing is known to be due, which is an empty success, not an error.
  if (source.listings == nullptr) return std::vector<std::shared_ptr<store::Miner>>{};
  // Taken once before the loop, because UpdateMinersWhere changes the record as it goes. With
  // nothing due, no miner is picked and no request is sent.
  const std::vector<int64_t> due = source.listings->Due(source.clock());
  return UpdateMinersWhere(source, [&](const MinerInfo& info) {
    return std::ranges::find(due, info.ID) != due.end();
  });
}

Result<std::shared_ptr<store::Miner>> MinerUpdateOrCreate(const store::Client& client, int64_t id,
                                                          const std::string& name, int64_t now) {
  auto found = client.Miner.Query().Where(store::miner::ID(id)).First();
  // An existing row gets only the new stamp; its stored name stays even if `name` differs.
  if (found) return (*found)->Update().SetUpdatedAt(now).Save();
  // Only a missing row leads to a create. Any other query error is returned, since the row may
  // well exist.
  if (!store::IsNotFound(found.error())) return found;
  return client.Miner.Create().SetID(id).SetName(name).SetUpdatedAt(now).Save();
}

Result<std::shared_ptr<store::MinerVersion>> MinerVersionGetOrCreate(
    const store::Client& client, const store::Miner& miner, const store::MinerVersion& values) {
  // The search is limited to this miner's own versions, so two miners may both have a release
  // tagged "1.0" without sharing a row.
  auto version = store::GetOrCreate(
      miner.QueryMinerVersions().Where(store::minerversion::Version(values.Version)), [&] {
        return client.MinerVersion.Create()
            .SetMiner(miner)
            .SetVersion(values.Version)
            .SetPublishedAt(values.PublishedAt)
            .SetDescription(values.Description)
            .SetDownloadURL(values.DownloadURL)
            .SetDownloadSize(values.DownloadSize)
            .SetNillableDigest(values.Digest)
            .Save();
      });
  // A row created just now already holds `values`, so the comparisons below find no difference and
  // it is returned as it is.
  if (!version) return version;
  // A stored version keeps its address. What it downloads from there
  // follows the listing: an asset replaced at the same address has another
  // size, and its size and digest go together (a digest of the old asset
  // would refuse every install of the new one). Of the same asset, the
  // digest follows whenever the listing gives one: a version stored before
  // digests were kept gets it, and a corrected digest replaces a wrong one;
  // a listing that gives none forgets nothing.
  const store::MinerVersion& stored = **version;
  if (stored.DownloadURL != values.DownloadURL) return version;
  // Say 100 bytes are stored and the listing now gives 120: the size becomes 120 and the digest is
  // replaced, or cleared when the listing has none. A listed size of 0 is unknown and skips this
  // step, but the digest may still be updated below.
  if (values.DownloadSize > 0 && stored.DownloadSize != values.DownloadSize) {
    auto update = stored.Update();
    update.SetDownloadSize(values.DownloadSize);
    if (values.Digest) {
      update.SetDigest(*values.Digest);
    } else {
      update.ClearDigest();
    }
    return update.Save();
  }
  // A stored version without a digest also differs from a listed one, so this both fills in and
  // corrects.
  if (values.Digest && stored.Digest != values.Digest) {
    return stored.Update().SetDigest(*values.Digest).Save();
  }
  return version;
}

// A missing row is an error here, the store's not-found, unlike in MinersLastUpdatedAt.
Result<std::shared_ptr<store::Miner>> MinerByID(const store::Client& client, int64_t id) {
  return client.Miner.Query().Where(store::miner::ID(id)).First();
}

// Links every stored version of a miner, old ones included, to each combination its descriptor
// supports, and each link to the device families. Combinations and families must be stored
// beforehand: they are only looked up, and a missing one ends the walk with its error. Links made
// before that stay, and a later run picks them up.
Status UpdateAlgorithmCombinationImplementations(const store::Client& client) {
  for (const MinerInfo& listed : miners()) {
    const MinerInfo& info = LookupMiner(listed.Name);
    auto versions = client.MinerVersion.Query()
                        .Where(store::minerversion::HasMinerWith(store::miner::ID(info.ID)))
                        .All();
    if (!versions) return std::unexpected(versions.error());
    for (const auto& version : *versions) {
      for (const AlgorithmCombinationSupport& support : info.Supports) {
        auto combination = client.AlgorithmCombination.Query()
                               .Where(store::algorithmcombination::ID(support.AlgorithmCombination))
                               .First();
        if (!combination) return std::unexpected(combination.error());
        auto implementation =
            UpdateAlgorithmCombinationImplementation(client, *version, **combination);
        if (!implementation) return std::unexpected(implementation.error());
        Status families = store::ForEachID(support.DeviceFamilies, [&](int64_t id) -> Status {
          auto family = client.DeviceFamily.Query().Where(store::devicefamily::ID(id)).First();
          if (!family) return std::unexpected(family.error());
          return UpdateSupport(client, **implementation, **family);
        });
        if (!families) return families;
      }
    }
  }
  return {};
}

Result<std::shared_ptr<store::AlgorithmCombinationImplementation>>
UpdateAlgorithmCombinationImplementation(const store::Client& client,
                                         const store::MinerVersion& version,
                                         const store::AlgorithmCombination& combination) {
  namespace aci = store::algorithmcombinationimplementation;
  // The pair of version and combination identifies the row, so both conditions are needed: either
  // alone would match the links of other pairs.
  return store::GetOrCreate(
      client.AlgorithmCombinationImplementation.Query().Where(
          aci::HasMinerVersionWith(store::minerversion::ID(version.ID)),
          aci::HasAlgorithmCombinationWith(store::algorithmcombination::ID(combination.ID))),
      [&] {
        return client.AlgorithmCombinationImplementation.Create()
            .SetMinerVersion(version)
            .SetAlgorithmCombination(combination)
            .Save();
      });
}

Status UpdateSupport(const store::Client& client,
                     const store::AlgorithmCombinationImplementation& implementation,
                     const store::DeviceFamily& family) {
  namespace support = store::support;
  // The row records by its mere existence that the implementation runs on the family. Nothing in
  // it is ever updated, and the caller learns only whether it is there.
  auto row =
      store::GetOrCreate(client.Support.Query().Where(
                             support::HasAlgorithmCombinationImplementationWith(
                                 store::algorithmcombinationimplementation::ID(implementation.ID)),
                             support::HasDeviceFamilyWith(store::devicefamily::ID(family.ID))),
                         [&] {
                           return client.Support.Create()
                               .SetAlgorithmCombinationImplementation(implementation)
                               .SetDeviceFamily(family)
                               .Save();
                         });
  if (!row) return std::unexpected(row.error());
  return {};
}

}  // namespace miners
