// The fake mining service as a program of its own, for the end-to-end test
// and local runs of the daemon:
//
//   fake_service [--port N] [--tls]
//
// It prints its origin on the first line of standard output and, with
// --tls, the file of the certificate authority to trust on the second
// (give it to the daemon as TOLVANE_CA_FILE) and the origin of its
// websocket on the third (TOLVANE_WS_URL); then it serves until it is ended
// by a signal.
//
// With --tls, every line on standard input goes to the daemon's newest
// websocket connection as a text message ("binary " before it: as a binary
// one), and every message from the daemon is printed as "message " and its
// text.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/fakes/service/fake_websocket_service.h"

namespace {

std::mutex output_mutex;

void PrintLine(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << "\n";
  std::cout.flush();
}

// Sends each input line to the daemon's websocket until the input ends.
void ForwardInput(fakes::FakeWebsocketService& websocket) {
  std::string line;
  while (std::getline(std::cin, line)) {
    bool sent = line.starts_with("binary ") ? websocket.SendBinary(line.substr(7))
                                            : websocket.SendText(line);
    if (!sent) PrintLine("no websocket connection");
  }
}

}  // namespace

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
  std::unique_ptr<fakes::FakeWebsocketService> websocket;
  if (tls) {
    fakes::FakeWebsocketService::Options websocket_options;
    websocket_options.on_message = [](const fakes::FakeWebsocketService::Message& message) {
      PrintLine("message " + message.data);
    };
    websocket = std::make_unique<fakes::FakeWebsocketService>(websocket_options);
  }
  {
    std::lock_guard lock(output_mutex);
    std::cout << service.Origin() << "\n";
    if (tls) {
      std::cout << fakes::TestAuthority::Shared().ca_file << "\n";
      std::cout << websocket->Origin() << "\n";
    }
    std::cout.flush();
  }
  if (websocket) std::thread(ForwardInput, std::ref(*websocket)).detach();

  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
