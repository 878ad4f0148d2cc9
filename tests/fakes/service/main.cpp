// The fake mining service as a program of its own, for the end-to-end test
// and local runs of the daemon:
//
//   fake_service [--port N] [--tls]
//
// It prints its origin on the first line of standard output and, with
// --tls, the file of the certificate authority to trust on the second
// (give it to the daemon as TOLVANE_CA_FILE); then it serves until it is
// ended by a signal.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_service.h"

int main(int argc, char** argv) {
  int port = 0;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      tls = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: " << argv[0] << " [--port N] [--tls]\n";
      return 2;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakes::FakeServer::Options options =
      tls ? fakes::FakeServer::Options::Tls() : fakes::FakeServer::Options();
  options.port = port;
  fakes::FakeService service(options);
  std::cout << service.Origin() << "\n";
  if (tls) std::cout << fakes::TestAuthority::Shared().ca_file << "\n";
  std::cout.flush();

  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
