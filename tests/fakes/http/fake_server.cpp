/*
 * Runs a blocking HTTP server with one accept thread and one thread per connection. A connection
 * thread reads a request, records it, looks up its responder and writes the reply, repeating while
 * the client keeps the connection alive. Routes, recorded requests and the stopping flag are
 * shared under mutex_, and changed_ signals both new requests and the stop. Stop ends the blocking
 * calls by shutting the sockets down, then joins the threads, so that none outlives the members it
 * uses.
 */
#include "tests/fakes/http/fake_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <list>

#include "tests/fakes/http/test_authority.h"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  // With a repeated header the first one sent wins; the others can be read from `headers`.
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return value;
  }
  return std::nullopt;
}

CannedReply CannedReply::Json(std::string body, int status) {
  return CannedReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

CannedReply CannedReply::Text(std::string body, int status) {
  return CannedReply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// Keeps the Asio types out of the header. `connections` pairs each thread with its socket's
// handle, because the socket itself moves into the thread and Stop needs a way to reach it.
struct FakeServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread accept_thread;
  std::mutex connections_mutex;
  std::list<std::pair<tcp::socket::native_handle_type, std::thread>> connections;  // its thread
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()), tls_(options.tls) {
  if (tls_) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const TestAuthority& authority = TestAuthority::Shared();
    std::string cert = options.cert_file.empty() ? authority.server_cert_file : options.cert_file;
    std::string key = options.key_file.empty() ? authority.server_key_file : options.key_file;
    impl_->tls->use_certificate_chain_file(cert);
    impl_->tls->use_private_key_file(key, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks the port at bind, so the real number has to be read back; Origin
  // and Port depend on it.
  port_ = impl_->acceptor.local_endpoint().port();

  impl_->accept_thread = std::thread([this] {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      // Stop shuts the acceptor down, which makes accept fail and ends this thread.
      if (ec) return;
      // Taken before mutex_ here; Stop never holds the two together, so the order cannot deadlock.
      // A connection accepted while stopping is dropped when its socket goes out of scope.
      std::lock_guard lock(impl_->connections_mutex);
      {
        std::lock_guard state(mutex_);
        if (stopping_) return;
      }
      // Read before the socket is moved into the thread, as a moved-from socket no longer has the
      // handle.
      auto fd = socket.native_handle();
      impl_->connections.emplace_back(fd, std::thread([this, s = std::move(socket)]() mutable {
        auto serve = [this](auto& stream) {
          // Lives across requests, because a read may already have taken in the first bytes of the
          // next one.
          beast::flat_buffer buffer;
          while (true) {
            // A parser handles a single message, so each request gets a new one. The limit of 64
            // MiB replaces Beast's much smaller default for request bodies.
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            beast::error_code ec;
            http::read(stream, buffer, parser, ec);
            if (ec) return;
            const auto& req = parser.get();
            RecordedRequest recorded;
            recorded.method = std::string(req.method_string());
            recorded.target = std::string(req.target());
            // "/a?x=1" gives path "/a" and query "x=1". Without a "?" the position is npos, so the
            // path is the whole target and the query stays empty.
            size_t q = recorded.target.find('?');
            recorded.path = recorded.target.substr(0, q);
            if (q != std::string::npos) recorded.query = recorded.target.substr(q + 1);
            for (const auto& field : req.base()) {
              recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            recorded.body = req.body();
            recorded.chunked = req.chunked();
            // Recorded before the reply is made, so WaitFor also sees requests that hang, are
            // delayed or are dropped.
            Record(recorded);

            CannedReply reply = Answer(recorded);
            {
              std::unique_lock lock(mutex_);
              if (reply.hang) {
                // The wait releases mutex_, so other requests go on. The predicate is needed
                // because Record notifies the same condition.
                changed_.wait(lock, [this] { return stopping_; });
                return;
              }
              // True only when the server stops during the delay; when the time simply runs out,
              // the reply is sent.
              if (reply.delay.count() > 0 &&
                  changed_.wait_for(lock, reply.delay, [this] { return stopping_; })) {
                return;
              }
            }
            if (reply.close_without_answer) return;
            http::response<http::string_body> res;
            res.version(11);
            res.result(static_cast<unsigned>(reply.status));
            for (const auto& [name, value] : reply.headers) res.insert(name, value);
            res.body() = reply.body;
            res.prepare_payload();
            // Must follow prepare_payload, which sets Content-Length from the body; switching to
            // chunked removes that header again.
            if (reply.chunked) res.chunked(true);
            res.keep_alive(req.keep_alive());
            http::write(stream, res, ec);
            if (ec || !req.keep_alive()) return;
          }
        };
        if (tls_) {
          asio::ssl::stream<tcp::socket> stream(std::move(s), *impl_->tls);
          beast::error_code ec;
          stream.handshake(asio::ssl::stream_base::server, ec);
          // A client that refuses the certificate fails the handshake, so it leaves no recorded
          // request.
          if (!ec) serve(stream);
          stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        } else {
          serve(s);
          beast::error_code ec;
          s.shutdown(tcp::socket::shutdown_both, ec);
        }
      }));
    }
  });
}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // Wakes the blocked accept and every blocked read.
  ::shutdown(impl_->acceptor.native_handle(), asio::socket_base::shutdown_both);
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // Joined before connections_mutex is taken: the accept thread may need that mutex to finish, and
  // once it has ended the list can no longer grow.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::lock_guard lock(impl_->connections_mutex);
  // All sockets are shut down before the first join, since a thread blocked in a read would
  // otherwise keep join waiting.
  for (auto& [fd, thread] : impl_->connections) ::shutdown(fd, asio::socket_base::shutdown_both);
  for (auto& [fd, thread] : impl_->connections) thread.join();
  impl_->connections.clear();
}

void FakeServer::On(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(responder);
}

void FakeServer::On(const std::string& method, const std::string& path, CannedReply reply) {
  On(method, path, [reply](const RecordedRequest&) { return reply; });
}

CannedReply FakeServer::Answer(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    // The order sets the precedence: exact, any method, any path, then both. For GET "/a", a route
    // {"*", "/a"} wins over {"GET", "*"}.
    for (const auto& key : {std::pair{request.method, request.path}, std::pair{std::string("*"), request.path},
                            std::pair{request.method, std::string("*")}, std::pair{std::string("*"), std::string("*")}}) {
      auto it = routes_.find(key);
      if (it != routes_.end()) {
        responder = it->second;
        break;
      }
    }
  }
  if (!responder) return CannedReply::Text("404 page not found\n", 404);
  // Runs on a copy and without the lock, so a responder may itself call On or Requests on this
  // server, and replacing its route meanwhile does not destroy it.
  return responder(request);
}

void FakeServer::Record(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
}

std::string FakeServer::Origin() const {
  return tls_ ? "https://localhost:" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeServer::WaitFor(const std::string& method, const std::string& path, size_t count,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests that arrived before the call count too, and more than `count` also satisfies it. The
  // result is false when the timeout passes first; after ClearRequests the count starts again from
  // zero.
  return changed_.wait_for(lock, timeout, [&] {
    return std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
             return r.method == method && r.path == path;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace fakes
