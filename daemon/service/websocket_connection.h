#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace service {

// The kind of a received websocket message.
enum class MessageKind { kText, kBinary };

// "MessageText" or "MessageBinary", as the log names the kinds.
std::string_view MessageKindName(MessageKind kind);

struct WebsocketMessage {
  MessageKind kind = MessageKind::kText;
  std::string data;
};

struct WebsocketDialOptions {
  // "wss://host[:port]" (or "ws://" to a loopback host only), optionally
  // with a leading path; `path` is appended to it.
  std::string url;
  std::string path;
  // Extra handshake headers, set in this order over the transport's own.
  std::vector<std::pair<std::string, std::string>> headers;
  // A PEM file of authorities trusted beside the system's; empty: the
  // system's alone.
  std::string extra_ca_file;
  // Limit of the opening handshake (connect, TLS, upgrade) and of a
  // closing handshake.
  std::chrono::milliseconds handshake_timeout{30'000};
  // A longer message ends the connection.
  size_t read_limit = 32768;
};

// One client websocket connection. Reads and writes block the calling
// task; pings and closes run beside them on the connection's own I/O
// thread, so a ping or a close may happen while a read or write waits.
class WebsocketConnection {
 public:
  // Opens the connection: TCP, TLS verified against the trusted
  // authorities and the host name, then the upgrade. A stop request ends
  // the attempt at once.
  static tolvane::Result<std::unique_ptr<WebsocketConnection>> Dial(
      const WebsocketDialOptions& options, std::stop_token stop);

  virtual ~WebsocketConnection() = default;

  // The next whole message. Fails when the peer closes, the network fails,
  // a message exceeds the limit, the pinger closed the connection or the
  // connection was aborted.
  virtual tolvane::Result<WebsocketMessage> Read() = 0;
  // Writes one text message.
  virtual tolvane::Status WriteText(std::string text) = 0;
  // From now on, every `interval` a ping that must be answered within
  // `timeout`; the first failed ping closes the connection with status
  // 1011 and the failure's text, which ends a pending read.
  virtual void StartPinger(std::chrono::milliseconds interval,
                           std::chrono::milliseconds timeout) = 0;
  // Ends the connection and every pending or later operation at once.
  // Safe to call from any thread.
  virtual void Abort() = 0;
};

}  // namespace service
