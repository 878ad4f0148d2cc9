#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "daemon/service/state.h"
#include "daemon/service/websocket_connection.h"
#include "daemon/store/client.h"

namespace service {

// The path of the service's websocket below its endpoint.
inline constexpr std::string_view kWebsocketPath = "/api/v3/ws";
// The longest message the daemon reads; a longer one ends the connection.
inline constexpr size_t kWebsocketReadLimit = 32768;
// The websocket's handshake names this version, not the daemon's own.
inline constexpr std::string_view kWebsocketAppVersion = "5.0.0";

// The websocket task's intervals and its random source; tests shorten
// them.
struct WebsocketOptions {
  // Wait after a connection ends, before the random part.
  std::chrono::milliseconds reconnect_delay{5'000};
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds pong_timeout{20'000};
  std::chrono::milliseconds handshake_timeout{30'000};
  // The random part of each wait; empty: uniform 0 to 9999 ms from a
  // randomly seeded source.
  std::function<std::chrono::milliseconds()> jitter;
};

// What the websocket task uses of the daemon. Everything referred to
// outlives the task.
struct WebsocketEnv {
  // The store's answers for the state reply.
  StateSource state;
  // Set and cleared by the service's commands, read by the state reply.
  std::atomic<bool>& pause;
  // The computer the daemon holds now; the state reply shows its name.
  const std::atomic<std::shared_ptr<const store::Computer>>& computer;
  // The service's websocket endpoint, "wss://host[:port]".
  std::string url;
  // Authorities trusted beside the system's (PEM); empty: none.
  std::string extra_ca_file;
  WebsocketOptions options;
};

// The handshake headers of a connection made for this session and
// computer.
std::vector<std::pair<std::string, std::string>> WebsocketHeaders(const store::Session& session,
                                                                  const store::Computer& computer);

// The wait before the next connection: `options.reconnect_delay` plus the
// random part (`options.jitter`, by default 0 to 9999 ms, every
// millisecond alike).
std::chrono::milliseconds ReconnectWait(const WebsocketOptions& options);

// Serves connection after connection, waiting ReconnectWait (5 s plus 0 to
// 9999 ms) between them, until `stop` is requested; then it returns
// promptly.
void WebsocketServeReconnect(std::stop_token stop, const WebsocketEnv& env,
                             const store::Session& session, const store::Computer& computer);

// One connection: opens it with this session's token and computer's id,
// pings it, and handles its messages until it ends or `stop` is
// requested. Returns what ended it.
tolvane::Status WebsocketServe(std::stop_token stop, const WebsocketEnv& env,
                               const store::Session& session, const store::Computer& computer);

// Obeys one message: "browser.pauseMining" sets the pause flag,
// "browser.startMining" clears it, "browser.streamState" answers with the
// state; any other command is ignored. Text and binary messages alike.
tolvane::Status WebsocketHandle(const WebsocketEnv& env, WebsocketConnection& connection,
                                MessageKind kind, std::string_view bytes);

// Writes the state reply.
tolvane::Status WebsocketSend(const WebsocketEnv& env, WebsocketConnection& connection);

}  // namespace service
