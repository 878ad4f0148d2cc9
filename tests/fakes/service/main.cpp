// The fake mining service as a program of its own, for the end-to-end test,
// local runs of the daemon and tests of programs that cannot hold the fake
// themselves (the Windows build's, under Wine):
//
//   fake_service [--port N] [--tls [--control]]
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
// text. A line that begins with "!" is a command to the fake instead, each
// answered with one line that begins with the command's word:
//   !origins                  {"service":..,"ca_file":..,"websocket":..}
//   !requests                 the HTTP requests so far, as JSON
//   !handshakes               the websocket's opening requests, as JSON
//   !closes                   the close frames received, as JSON
//   !pings                    the number of pings received
//   !wait <what> <count>      waits (10 s at most) until there are <count>
//                             handshakes, open (connections), pings, closes
//                             or messages: "!wait ok" or "!wait timeout"
//   !stop-reading, !resume-reading, !drop   as FakeWebsocketService does
//   !hang <path>              GET <path> is never answered
//   !redirect <path> <to>     GET <path> is answered 302 to <to>
//
// With --control, a fourth line "control <port>" names a port on the
// loopback interface whose client, once connected, takes the place of
// standard input and output (one client at a time).
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fakes/http/program.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/fakes/service/fake_websocket_service.h"

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using tcp = asio::ip::tcp;

Json HeaderList(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  return list;
}

// Where the program's lines go: standard output, or the control client
// while one is connected.
class Output {
 public:
  void Line(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (client_ != nullptr) {
      boost::system::error_code ignored;
      asio::write(*client_, asio::buffer(line + "\n"), ignored);
      return;
    }
    fakes::PrintLine(line);
  }

  void SetClient(tcp::socket* client) {
    std::lock_guard lock(mutex_);
    client_ = client;
  }

 private:
  std::mutex mutex_;
  tcp::socket* client_ = nullptr;
};

// The fake's side of the input lines.
class Controls {
 public:
  Controls(fakes::FakeService& service, fakes::FakeWebsocketService& websocket, Output& output)
      : service_(service), websocket_(websocket), output_(output) {}

  void Handle(const std::string& line) {
    if (!line.starts_with("!")) {
      bool sent = line.starts_with("binary ") ? websocket_.SendBinary(line.substr(7))
                                              : websocket_.SendText(line);
      if (!sent) output_.Line("no websocket connection");
      return;
    }
    std::istringstream words(line.substr(1));
    std::string command;
    words >> command;
    output_.Line("!" + command + " " + Answer(command, words));
  }

 private:
  std::string Answer(const std::string& command, std::istringstream& words) {
    if (command == "origins") {
      return Json{{"service", service_.Origin()},
                  {"ca_file", fakes::TestAuthority::Shared().ca_file},
                  {"websocket", websocket_.Origin()}}
          .dump();
    }
    if (command == "requests") {
      Json list = Json::array();
      for (const fakes::RecordedRequest& request : service_.Requests()) {
        list.push_back({{"method", request.method},
                        {"target", request.target},
                        {"headers", HeaderList(request.headers)},
                        {"body", request.body},
                        {"chunked", request.chunked}});
      }
      return list.dump();
    }
    if (command == "handshakes") {
      Json list = Json::array();
      for (const auto& handshake : websocket_.Handshakes()) {
        list.push_back({{"target", handshake.target},
                        {"headers", HeaderList(handshake.headers)},
                        {"status", handshake.status}});
      }
      return list.dump();
    }
    if (command == "closes") {
      Json list = Json::array();
      for (const auto& close : websocket_.Closes()) list.push_back({close.code, close.reason});
      return list.dump();
    }
    if (command == "pings") return std::to_string(websocket_.Pings());
    if (command == "wait") {
      std::string what;
      size_t count = 0;
      words >> what >> count;
      constexpr std::chrono::seconds kLimit{10};
      bool reached = what == "handshakes" ? websocket_.WaitForHandshakes(count, kLimit)
                     : what == "open"     ? websocket_.WaitForOpenConnections(count, kLimit)
                     : what == "pings"    ? websocket_.WaitForPings(count, kLimit)
                     : what == "closes"   ? websocket_.WaitForCloses(count, kLimit)
                     : what == "messages" ? websocket_.WaitForMessages(count, kLimit)
                                          : false;
      return reached ? "ok" : "timeout";
    }
    if (command == "stop-reading") {
      websocket_.StopReading();
      return "ok";
    }
    if (command == "resume-reading") {
      websocket_.ResumeReading();
      return "ok";
    }
    if (command == "drop") {
      websocket_.DropConnections();
      return "ok";
    }
    if (command == "hang" || command == "redirect") {
      std::string path;
      std::string location;
      words >> path >> location;
      fakes::CannedReply reply = fakes::CannedReply::Hang();
      if (command == "redirect") {
        reply = fakes::CannedReply::Text("moved", 302);
        reply.headers = {{"Location", location}};
      }
      service_.server().On("GET", path, reply);
      return "ok";
    }
    return "unknown";
  }

  fakes::FakeService& service_;
  fakes::FakeWebsocketService& websocket_;
  Output& output_;
};

// The control port: one client at a time, each line of it handled like a
// line of standard input.
class ControlPort {
 public:
  ControlPort(Controls& controls, Output& output)
      : controls_(controls), output_(output), acceptor_(io_) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }

  // Wakes the blocked accept or read, so that the thread ends.
  ~ControlPort() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (client_ != nullptr) ::shutdown(client_->native_handle(), SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve() {
    for (;;) {
      tcp::socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      {
        std::lock_guard lock(mutex_);
        if (ec || stopping_) return;
        client_ = &client;
      }
      output_.SetClient(&client);
      asio::streambuf input;
      while (asio::read_until(client, input, '\n', ec) > 0 && !ec) {
        std::istream lines(&input);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        controls_.Handle(line);
      }
      output_.SetClient(nullptr);
      std::lock_guard lock(mutex_);
      client_ = nullptr;
    }
  }

  Controls& controls_;
  Output& output_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  tcp::socket* client_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool tls = false;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      tls = true;
    } else if (std::strcmp(argv[i], "--control") == 0) {
      control = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: " << argv[0] << " [--port N] [--tls [--control]]\n";
      return 2;
    }
  }
  if (control && !tls) {
    std::cerr << argv[0] << ": --control needs --tls\n";
    return 2;
  }

  fakes::StopSignals stop;

  fakes::FakeServer::Options options =
      tls ? fakes::FakeServer::Options::Tls() : fakes::FakeServer::Options();
  options.port = port;
  fakes::FakeService service(options);
  if (!tls) {
    fakes::PrintLine(service.Origin());
    stop.Wait();
    return 0;
  }

  Output output;
  fakes::FakeWebsocketService::Options websocket_options;
  websocket_options.on_message = [&output](const fakes::FakeWebsocketService::Message& message) {
    output.Line("message " + message.data);
  };
  fakes::FakeWebsocketService websocket(websocket_options);
  Controls controls(service, websocket, output);

  std::string head =
      service.Origin() + "\n" + fakes::TestAuthority::Shared().ca_file + "\n" + websocket.Origin();
  std::unique_ptr<ControlPort> control_port;
  if (control) {
    control_port = std::make_unique<ControlPort>(controls, output);
    head += "\ncontrol " + std::to_string(control_port->Port());
  }
  fakes::PrintLine(head);
  std::thread([&controls] {
    std::string line;
    while (std::getline(std::cin, line)) controls.Handle(line);
  }).detach();

  stop.Wait();
  return 0;
}
