// Every outside party of the daemon, served from one process until it is
// ended by SIGINT or SIGTERM:
//
//   fake_world [--service-port N] [--websocket-port N]
//
// Standard output, once everything listens, is a shell script: one line
//   export NAME='value'
// per variable to start tolvaned with (the TOLVANE_* settings, PATH with the
// fake nvidia-smi first, and what the fakes read), then the comment lines
//   # account <username> <password>
//   # ready
// The account is the one the fake service accepts at the login. Later
// lines, all comments too, are
//   # message <text>
// for each websocket message from the daemon, and
//   # no websocket connection
// when an input line could not be sent. Each line on standard input goes
// to the daemon's newest websocket connection as a text message ("binary "
// before it: as a binary one), e.g. {"command":"browser.pauseMining"}.
//
// When ended, it prints the table of every call the daemon made to standard
// error.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/fakes/http/program.h"
#include "tests/fakes/world/fake_world.h"

using fakes::PrintLine;

namespace {

// The value in single quotes, each quote in it closed, escaped and opened.
std::string ShellQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  fakes::FakeWorld::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--service-port") == 0 && i + 1 < argc) {
      options.service_port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--websocket-port") == 0 && i + 1 < argc) {
      options.websocket_port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: " << argv[0] << " [--service-port N] [--websocket-port N]\n";
      return 2;
    }
  }

  fakes::StopSignals stop;

  options.on_websocket_message = [](const fakes::FakeWebsocketService::Message& message) {
    PrintLine("# message " + message.data);
  };
  fakes::FakeWorld world(options);
  std::string head;
  for (const auto& [name, value] : world.Environment()) {
    head += "export " + name + "=" + ShellQuoted(value) + "\n";
  }
  fakes::ServiceAccount account = world.Account();
  head += "# account " + account.username + " " + account.password + "\n# ready";
  PrintLine(head);
  std::thread([&world] {
    world.websocket().SendLines(std::cin,
                                [](const std::string&) { PrintLine("# no websocket connection"); });
  }).detach();

  stop.Wait();
  std::cerr << world.CallTable();
  return 0;
}
