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
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/fakes/http/program.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/fakes/service/fake_websocket_service.h"

using fakes::PrintLine;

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

  fakes::StopSignals stop;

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
  std::string head = service.Origin();
  if (tls) head += "\n" + fakes::TestAuthority::Shared().ca_file + "\n" + websocket->Origin();
  PrintLine(head);
  if (websocket) {
    std::thread([&websocket] {
      websocket->SendLines(std::cin,
                           [](const std::string&) { PrintLine("no websocket connection"); });
    }).detach();
  }

  stop.Wait();
  return 0;
}
