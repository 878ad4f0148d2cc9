#pragma once

#include <filesystem>
#include <string>

#include "tests/fakes/http/fake_server.h"

namespace fakes {

// The host of release downloads (miner archives, the installer): a TLS
// server on loopback with the shared test authority's certificate (or the
// given chain), answering GET for the files it was given. Unknown paths get
// 404. Clients trust it through net::SetExtraCaFile(TestAuthority::Shared().ca_file)
// (the daemon: TOLVANE_CA_FILE).
class FakeFileServer {
 public:
  FakeFileServer();
  explicit FakeFileServer(FakeServer::Options options);

  // Serves `bytes` at `path` ("/xmrig-6.21.0.zip") with status 200.
  void Put(const std::string& path, std::string bytes);
  // Serves every regular file under `folder` at "/" + its path relative to
  // it, read now.
  void PutFolder(const std::filesystem::path& folder);
  // Answers `path` with 302 and `location` (an absolute address).
  void Redirect(const std::string& path, const std::string& location);
  // Answers `path` with `status` and its standard reason phrase.
  void Answer(const std::string& path, int status);

  // Origin + path: "https://localhost:<port>/xmrig-6.21.0.zip".
  std::string Url(const std::string& path) const;
  // The underlying server: its origin and the requests it recorded.
  FakeServer& Server() { return server_; }
  const FakeServer& Server() const { return server_; }

 private:
  FakeServer server_;
};

}  // namespace fakes
