/*
 * Renders releases as a JSON listing and registers it on the fake HTTP server as the answer to GET
 * on the repository's listing path. The overload that takes releases hands its text to the one
 * that takes a ready reply, so both end in the same route.
 */
#include "tests/fakes/releases/fake_releases.h"

#include <nlohmann/json.hpp>

namespace fakes {

std::string ReleaseListingJson(const std::vector<FakeRelease>& releases) {
  // The ordered type keeps fields in the order they are inserted here; the plain one would sort
  // them by name.
  nlohmann::ordered_json listing = nlohmann::ordered_json::array();
  for (const FakeRelease& release : releases) {
    nlohmann::ordered_json assets = nlohmann::ordered_json::array();
    for (const FakeAsset& asset : release.assets) {
      // A braced list of pairs that each begin with a string becomes an object, not an array.
      nlohmann::ordered_json item = {
          {"name", asset.name}, {"size", asset.size}, {"browser_download_url", asset.url}};
      if (!asset.digest.empty()) item["digest"] = asset.digest;
      assets.push_back(std::move(item));
    }
    nlohmann::ordered_json item = {{"tag_name", release.tag}, {"body", release.body}};
    if (release.published_at) item["published_at"] = *release.published_at;
    item["assets"] = std::move(assets);
    listing.push_back(std::move(item));
  }
  return listing.dump();
}

std::string ReleaseListingPath(const std::string& owner, const std::string& repo) {
  return "/repos/" + owner + "/" + repo + "/releases";
}

FakeReleases::FakeReleases(FakeServer::Options options) : server_(std::move(options)) {}

void FakeReleases::Serve(const std::string& owner, const std::string& repo,
                         const std::vector<FakeRelease>& releases) {
  Serve(owner, repo, CannedReply::Json(ReleaseListingJson(releases)));
}

void FakeReleases::Serve(const std::string& owner, const std::string& repo, CannedReply reply) {
  server_.On("GET", ReleaseListingPath(owner, repo), std::move(reply));
}

}  // namespace fakes
