#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;
  HeaderList headers;  // in the order sent, names as sent
  std::string body;    // decoded (a chunked body is joined)
  bool chunked = false;

  std::optional<std::string> Header(const std::string& name) const;
};

// What the fake answers. `delay` waits before answering; `hang` never
// answers (the connection stays open until the server goes);
// `close_without_answer` drops the connection; `chunked` sends the body
// without announcing its length.
struct CannedReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  bool close_without_answer = false;
  bool chunked = false;

  static CannedReply Json(std::string body, int status = 200);
  static CannedReply Text(std::string body, int status = 200);
  static CannedReply Hang() {
    CannedReply r;
    r.hang = true;
    return r;
  }
};

using Responder = std::function<CannedReply(const RecordedRequest&)>;

// A scripted HTTP/1.1 server on loopback, plain or TLS (with the test
// authority's server certificate), that records every request. Handlers
// can be replaced while it runs, so a scenario can break a party and mend
// it again.
class FakeServer {
 public:
  struct Options {
    bool tls = false;
    // PEM files of the certificate chain and key; empty: the shared test
    // authority's server certificate.
    std::string cert_file;
    std::string key_file;
    // 0: any free port.
    int port = 0;

    // TLS with the given certificate chain and key (default: the shared
    // test authority's server certificate).
    static Options Tls(std::string cert = "", std::string key = "") {
      Options o;
      o.tls = true;
      o.cert_file = std::move(cert);
      o.key_file = std::move(key);
      return o;
    }
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Answers `method` `path` (exact; "*" for either matches anything).
  // A later registration of the same pair replaces the earlier one.
  void On(const std::string& method, const std::string& path, Responder responder);
  void On(const std::string& method, const std::string& path, CannedReply reply);

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string Origin() const;
  int Port() const { return port_; }

  std::vector<RecordedRequest> Requests() const;
  // Requests with this method and path.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  // Waits until `count` requests of `method` `path` arrived.
  bool WaitFor(const std::string& method, const std::string& path, size_t count,
               std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Closes every connection and ends every hanging answer; the server stops
  // accepting. Called by the destructor.
  void Stop();

 private:
  struct Impl;
  CannedReply Answer(const RecordedRequest& request);
  void Record(const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Responder> routes_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
};

}  // namespace fakes
