#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/web/http.h"

namespace web {

struct ServerOptions {
  // Loopback addresses only: the local API is for this machine only. The
  // first must be bound; each further one is served where the machine has
  // it (a browser may try "::1" first for localhost) and skipped where it
  // cannot be bound: silently where the machine lacks it (no IPv6), and
  // named by Unserved otherwise.
  std::vector<std::string> hosts = {"127.0.0.1", "::1"};
  // 0: any free port, taken by the first host and then by the others
  // (tests); see Server::Port.
  int port = 8080;
  // The API's request bodies are small JSON documents (the web interface
  // itself is fetched with GET); a larger body is refused with 413 before
  // any of it is read.
  size_t max_body_bytes = 16 * 1024;
  // Request line and header fields together; more is refused with 431.
  size_t max_header_bytes = 64 * 1024;
  // A request head must be complete this long after the connection opened,
  // or after the first byte of a further request on a kept-alive
  // connection; a client that sends it slowly is cut off.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // A kept-alive connection waiting for its next request is closed after
  // this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Reading the body, once the head is in.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Threads that run the handlers. Connections that are waiting for their
  // client hold none: they only hold a socket and a timer.
  int workers = 8;
};

// The local HTTP server: every request runs `handler` on a worker thread,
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

  // Binds and serves until Stop or until a listener fails, and returns
  // that failure ("listen tcp <address>: ..." when the first address
  // cannot be bound, at once). Logs nothing (see Unserved).
  tolvane::Status ListenAndServe();

  // ListenAndServe on a thread of its own; its result is dropped. Callers
  // that must report a failed bind run ListenAndServe themselves.
  void Start();

  // Ends serving; ListenAndServe then returns. Safe at any time.
  void Stop();

  // Waits until the server listens (true) or has failed to bind or stopped
  // (false), at most `timeout`.
  bool WaitReady(std::chrono::milliseconds timeout);

  // The bound port; 0 until bound.
  int Port() const;

  // The further addresses (after the first) that the machine has but that
  // could not be bound, each as "listen tcp [::1]:8080: bind: <reason>":
  // another program holds them, and a browser that tries them first reaches
  // that program. Set once WaitReady has returned true; an address the
  // machine does not have (::1 without IPv6) is not among them.
  std::vector<std::string> Unserved() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
