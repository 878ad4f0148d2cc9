#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fakes {

// A client of the fake service running as a program of its own
// (fake_service --tls --control), for tests that cannot hold the fake in
// their own process: the Windows build's, which run under Wine and reach
// the Linux program on loopback. It talks the program's line protocol
// (see tests/fakes/service/main.cpp) over its control port.
class FakeServiceControl {
 public:
  // Connects to the control port; throws std::runtime_error when it cannot.
  explicit FakeServiceControl(int port);
  // The port from the environment variable `variable` (as
  // with_fake_service sets it); throws when it is unset.
  static std::unique_ptr<FakeServiceControl> FromEnvironment(const char* variable);
  ~FakeServiceControl();
  FakeServiceControl(const FakeServiceControl&) = delete;
  FakeServiceControl& operator=(const FakeServiceControl&) = delete;

  // "https://localhost:<port>", "wss://localhost:<port>", and the
  // authority's PEM file as this program opens it.
  const std::string& Origin() const { return origin_; }
  const std::string& WebsocketOrigin() const { return websocket_origin_; }
  const std::string& CaFile() const { return ca_file_; }

  // Sends a text message on the newest websocket connection ("binary "
  // before it: a binary one).
  void SendLine(const std::string& line);
  // A command without its "!" ("wait pings 3"): the rest of its answer
  // line ("ok", a JSON document). Throws when no answer comes in time.
  std::string Command(const std::string& command);
  // The next websocket message from the client, in the order received;
  // nullopt when none comes within `timeout`.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout);

 private:
  struct Connection;
  void Write(const std::string& line);
  void ReadLines();
  // The next line that begins with `prefix`, without it.
  std::optional<std::string> Take(const std::string& prefix, std::chrono::milliseconds timeout);

  std::unique_ptr<Connection> connection_;
  std::string origin_;
  std::string websocket_origin_;
  std::string ca_file_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace fakes
