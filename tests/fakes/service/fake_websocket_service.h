#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

// The service's websocket, played on loopback over TLS with the shared
// test authority's server certificate. It upgrades requests for
// "/api/v3/ws", records each opening handshake with its headers, sends
// commands on demand, and records what the daemon sends back: messages,
// pings and close frames.
class FakeWebsocketService {
 public:
  static constexpr const char* kPath = "/api/v3/ws";

  struct Message;

  struct Options {
    // PEM files of the certificate chain and key; empty: the shared test
    // authority's server certificate.
    std::string cert_file;
    std::string key_file;
    // 0: any free port.
    int port = 0;
    // Called with every message from the daemon as it arrives, on the
    // fake's own thread.
    std::function<void(const Message&)> on_message;
  };

  // One opening request as received, upgraded or not.
  struct Handshake {
    std::string target;
    // In the order sent, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // 101 when upgraded, else the status answered.
    int status = 0;

    std::optional<std::string> Header(const std::string& name) const;
  };

  struct Message {
    bool text = true;
    std::string data;
  };

  struct Close {
    int code = 0;
    std::string reason;
  };

  FakeWebsocketService();
  explicit FakeWebsocketService(Options options);
  ~FakeWebsocketService();
  FakeWebsocketService(const FakeWebsocketService&) = delete;
  FakeWebsocketService& operator=(const FakeWebsocketService&) = delete;

  // "wss://localhost:<port>": the daemon's websocket setting.
  std::string Origin() const;
  int Port() const { return port_; }

  // Sends a message on the newest open connection; false when none is open.
  bool SendText(std::string data);
  bool SendBinary(std::string data);
  // Sends each line of `in`, until it ends, as SendText does ("binary "
  // before it: as SendBinary does, without those words); `unsent` is
  // called for each line that found no open connection.
  void SendLines(std::istream& in, const std::function<void(const std::string&)>& unsent);
  // Ends every open connection without a close frame.
  void DropConnections();
  // Answers later opening requests with this status instead of upgrading;
  // 0 upgrades again.
  void RejectHandshakes(int status);
  // While stopped, connections opened from then on are not read, so their
  // pings go unanswered and their messages wait; ResumeReading reads them
  // again, and so on from then on.
  void StopReading();
  void ResumeReading();

  std::vector<Handshake> Handshakes() const;
  // Upgraded connections still open.
  size_t OpenConnections() const;
  // Messages from the daemon, over every connection, in arrival order.
  std::vector<Message> Messages() const;
  std::vector<Close> Closes() const;
  size_t Pings() const;

  // Wait until the condition holds; false when the time runs out first.
  bool WaitForHandshakes(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForOpenConnections(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForMessages(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForCloses(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForPings(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  struct Connection;
  friend struct Connection;

  template <class Predicate>
  bool WaitUntil(std::chrono::milliseconds timeout, Predicate predicate) const;
  // Applies `change` to the records under the lock and wakes the waiters.
  template <class F>
  void Record(F change);
  void Accept();
  bool Send(bool text, std::string data);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Handshake> handshakes_;
  std::vector<Message> messages_;
  std::vector<Close> closes_;
  size_t pings_ = 0;
  size_t open_ = 0;
};

}  // namespace fakes
