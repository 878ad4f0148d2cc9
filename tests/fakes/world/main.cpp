// Every outside party of the daemon, served from one process until it is
// ended by SIGINT or SIGTERM:
//
//   fake_world [--service-port N] [--websocket-port N]
//              [--outage KIND:SECONDS[:after-login]]...
//
// Each --outage breaks one party (FakeWorld::Break's kinds) for SECONDS,
// from the world's start, or from the first login the service answers.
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
#include <vector>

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
  struct Outage {
    std::string kind;
    int seconds = 0;
    bool after_login = false;
  };
  std::vector<Outage> outages;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--service-port") == 0 && i + 1 < argc) {
      options.service_port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--websocket-port") == 0 && i + 1 < argc) {
      options.websocket_port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--outage") == 0 && i + 1 < argc) {
      std::string spec = argv[++i];
      Outage outage;
      outage.kind = spec.substr(0, spec.find(':'));
      std::string rest = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
      outage.seconds = std::atoi(rest.c_str());
      outage.after_login = rest.ends_with(":after-login");
      outages.push_back(outage);
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--service-port N] [--websocket-port N] [--outage KIND:SECONDS[:after-login]]\n";
      return 2;
    }
  }

  fakes::StopSignals stop;

  options.on_websocket_message = [](const fakes::FakeWebsocketService::Message& message) {
    PrintLine("# message " + message.data);
  };
  fakes::FakeWorld world(options);
  for (const Outage& outage : outages) {
    if (outage.after_login) continue;
    if (!world.Break(outage.kind, std::chrono::seconds(outage.seconds))) {
      std::cerr << "unknown outage " << outage.kind << "\n";
      return 2;
    }
    PrintLine("# outage " + outage.kind + " for " + std::to_string(outage.seconds) + " s");
  }
  std::jthread after_login([&](std::stop_token stop) {
    bool any = false;
    for (const Outage& outage : outages) any = any || outage.after_login;
    if (!any) return;
    while (!stop.stop_requested() &&
           world.service().Requests(fakes::ServiceEndpoint::kLogin).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The login's answer goes out before the outage begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const Outage& outage : outages) {
      if (!outage.after_login) continue;
      world.Break(outage.kind, std::chrono::seconds(outage.seconds));
      PrintLine("# outage " + outage.kind + " for " + std::to_string(outage.seconds) + " s");
    }
  });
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
