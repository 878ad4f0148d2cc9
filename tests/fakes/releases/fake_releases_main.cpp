// Serves release listings from a folder for local runs of the daemon:
//   fake_releases <folder> [--tls] [--port N]
// answers GET /repos/<owner>/<repo>/releases with <folder>/<owner>/<repo>.json
// (404 when there is none), prints the base address for
// TOLVANE_RELEASES_API_URL on standard output (with --tls, then the
// authority's certificate file for TOLVANE_CA_FILE) and runs until killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/releases/fake_releases.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [--tls] [--port N]\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  fakes::FakeServer::Options options;
  bool tls = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      tls = true;
      options.tls = true;
    }
    if (arg == "--port" && i + 1 < argc) options.port = std::stoi(argv[++i]);
  }
  fakes::FakeReleases releases(options);
  releases.server().On("GET", "*", [&](const fakes::RecordedRequest& request) {
    // /repos/<owner>/<repo>/releases, parts without separators of their own.
    std::istringstream parts(request.path);
    std::string empty, repos, owner, repo, tail;
    std::getline(parts, empty, '/');
    std::getline(parts, repos, '/');
    std::getline(parts, owner, '/');
    std::getline(parts, repo, '/');
    std::getline(parts, tail);
    if (repos != "repos" || tail != "releases" || owner.empty() || repo.empty() ||
        owner.starts_with('.') || repo.starts_with('.')) {
      return fakes::CannedReply::Text("404 page not found\n", 404);
    }
    std::ifstream in(folder / owner / (repo + ".json"));
    if (!in) return fakes::CannedReply::Text("404 page not found\n", 404);
    std::stringstream body;
    body << in.rdbuf();
    return fakes::CannedReply::Json(body.str());
  });
  std::printf("%s\n", releases.ApiUrl().c_str());
  if (tls) std::printf("%s\n", fakes::TestAuthority::Shared().ca_file.c_str());
  std::fflush(stdout);
  while (true) pause();
}
