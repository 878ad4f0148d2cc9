#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/http/fake_server.h"

// The code-hosting service's release listing: GET
// /repos/<owner>/<repo>/releases answers the listing set for that
// repository (a repository without one gets 404).

namespace fakes {

struct FakeAsset {
  FakeAsset(std::string asset_name, int64_t asset_size, std::string asset_url,
            std::string asset_digest = "")
      : name(std::move(asset_name)),
        size(asset_size),
        url(std::move(asset_url)),
        digest(std::move(asset_digest)) {}

  std::string name;
  int64_t size = 0;
  std::string url;
  // "sha256:<hex>" as the service gives it; empty: no "digest" field.
  std::string digest;
};

struct FakeRelease {
  std::string tag;
  // RFC 3339; absent: the field is left out.
  std::optional<std::string> published_at;
  std::string body;
  std::vector<FakeAsset> assets;
};

// The listing's JSON text, fields as the service names them.
std::string ReleaseListingJson(const std::vector<FakeRelease>& releases);

// "/repos/<owner>/<repo>/releases".
std::string ReleaseListingPath(const std::string& owner, const std::string& repo);

class FakeReleases {
 public:
  // TLS with the shared test authority unless told otherwise.
  explicit FakeReleases(FakeServer::Options options = FakeServer::Options::Tls());

  void Serve(const std::string& owner, const std::string& repo,
             const std::vector<FakeRelease>& releases);
  // Any answer, a failing one for instance.
  void Serve(const std::string& owner, const std::string& repo, CannedReply reply);

  // The base address the daemon's setting takes ("<origin>/").
  std::string ApiUrl() const { return server_.Origin() + "/"; }
  std::vector<RecordedRequest> Requests(const std::string& owner, const std::string& repo) const {
    return server_.Requests("GET", ReleaseListingPath(owner, repo));
  }
  FakeServer& server() { return server_; }
  const FakeServer& server() const { return server_; }

 private:
  FakeServer server_;
};

}  // namespace fakes
