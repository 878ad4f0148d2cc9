// Usage: fake_file_server <folder> [--port N] [--cert chain.pem --key key.pem]
// Serves the files under <folder> over HTTPS on loopback until it is ended,
// for scripts/demo and end-to-end runs. Prints the origin on its first
// line and, when no certificate is given, the file of the authority that
// signed its own one on the second ("ca_file <path>"), so that the daemon
// can be pointed at it with TOLVANE_CA_FILE.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tests/fakes/files/file_server.h"
#include "tests/fakes/http/program.h"
#include "tests/fakes/http/test_authority.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [--port N] [--cert chain.pem --key key.pem]\n",
                 argv[0]);
    return 2;
  }
  fakes::FakeServer::Options options = fakes::FakeServer::Options::Tls();
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      options.port = std::stoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--cert") == 0) {
      options.cert_file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--key") == 0) {
      options.key_file = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  fakes::StopSignals stop;
  try {
    fakes::FakeFileServer server(options);
    server.PutFolder(argv[1]);
    std::printf("%s\n", server.Server().Origin().c_str());
    if (options.cert_file.empty()) {
      std::printf("ca_file %s\n", fakes::TestAuthority::Shared().ca_file.c_str());
    }
    std::fflush(stdout);
    stop.Wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_file_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
