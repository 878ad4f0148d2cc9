#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "daemon/web/http.h"

namespace web {

struct ServerOptions {
  // Must be a loopback address: the local API is for this machine only.
  std::string host = "127.0.0.1";
  // 0: any free port (tests); see Server::Port.
  int port = 8080;
  size_t max_body_bytes = 16 * 1024 * 1024;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
};

// The local HTTP server: every request runs `handler` on a request thread,
// after the access checks (RefuseForeign) and followed by the CORS headers
// (ApplyCors). An exception escaping the handler is logged and answered
// with 500 and a closed connection; the server goes on.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops serving and waits for the serving thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Stop or until the listener fails, and returns
  // that failure. A port that cannot be bound fails at once. Logs nothing.
  tolvane::Status ListenAndServe();

  // ListenAndServe on a thread of its own; its result is dropped, so a port
  // that is taken leaves the daemon without its local interface, silently.
  void Start();

  // Ends serving; ListenAndServe then returns. Safe at any time.
  void Stop();

  // Waits until the server listens (true) or has failed to bind or stopped
  // (false), at most `timeout`.
  bool WaitReady(std::chrono::milliseconds timeout);

  // The bound port; 0 until bound.
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
