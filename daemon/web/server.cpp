#include "daemon/web/server.h"

#include <fmt/core.h>
#include <strings.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "daemon/settings.h"
#include "daemon/web/access.h"
#include "daemon/web/listen.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

enum class State { kIdle, kListening, kEnded };

// After an answer that ends the connection, the client gets this long (and
// this many bytes of a body nobody reads) to take the answer before the
// socket closes; closing on unread bytes would reset the connection and
// could destroy the answer on its way.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;

// What the connections of one run of the server share; it outlives them.
struct Shared {
  const Handler* handler;
  const ServerOptions* options;
  asio::thread_pool* workers;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with its %XX escapes decoded; none for a
// broken escape.
std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = HexDigit(raw[i + 1]);
    int low = HexDigit(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A header a handler set that would break the answer's framing.
bool BreaksFraming(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// One client connection. It holds a worker only while its handler runs;
// reading the request and writing the answer wait on the network alone,
// each under its deadline.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared shared) : stream_(std::move(socket)), shared_(shared) {
    error_code ec;
    tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  }

  void Start() { ReadHead(); }

 private:
  const ServerOptions& Options() const { return *shared_.options; }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(Options().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(Options().max_body_bytes);
    request_ = Request{};
    stream_.expires_after(Options().head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& head = parser_->get();
    request_.method = std::string(head.method_string());
    std::string_view target = head.target();
    size_t mark = target.find('?');
    std::optional<std::string> path = DecodePath(target.substr(0, mark));
    if (!target.starts_with('/') || !path) {
      return Answer(TextResponse(400, "400 Bad Request"), true);
    }
    request_.path = std::move(*path);
    if (mark != std::string_view::npos) request_.query = std::string(target.substr(mark + 1));
    for (const auto& field : head) {
      request_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    // Refused before the body is read.
    if (std::optional<Response> refusal = RefuseForeign(request_)) {
      return Answer(*refusal, true);
    }
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      head.version());
      stream_.expires_after(Options().write_timeout);
      http::async_write(stream_, *go_on, [self = shared_from_this(), go_on](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(Options().read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->request_.body = std::move(self->parser_->get().body());
                       self->Dispatch();
                     });
  }

  void OnReadError(error_code ec) {
    if (ec == http::error::body_limit) {
      return Answer(TextResponse(413, "413 Request Entity Too Large"), true);
    }
    if (ec == http::error::header_limit) {
      return Answer(TextResponse(431, "431 Request Header Fields Too Large"), true);
    }
    if (IsParseError(ec) && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return Answer(TextResponse(400, "400 Bad Request"), true);
    }
    // Gone, too slow, or cut off: nobody to answer.
    Close();
  }

  // Runs the handler on a worker and answers on the connection's own thread.
  void Dispatch() {
    stream_.expires_never();
    asio::post(*shared_.workers, [self = shared_from_this()] {
      bool close = false;
      Response response = self->Serve(close);
      asio::post(self->stream_.get_executor(), [self, response = std::move(response), close]() {
        self->Answer(response, close);
      });
    });
  }

  Response Serve(bool& close) {
    try {
      Response response = (*shared_.handler)(request_);
      ApplyCors(request_, response);
      return response;
    } catch (const std::exception& e) {
      Panic(e.what());
    } catch (...) {
      Panic("unknown exception");
    }
    close = true;
    Response failed;
    failed.status = 500;
    return failed;
  }

  void Panic(const char* what) {
    tolvane::log::Printf("http: panic serving {}: {}", peer_, tolvane::LogText(what));
  }

  // The message for `in`, as far as HTTP lets it through; throws for what
  // cannot be sent at all (a status that is no final status code).
  std::shared_ptr<http::response<http::string_body>> Render(const Response& in, bool keep_alive) {
    if (in.status < 200 || in.status > 999) {
      throw std::invalid_argument(fmt::format("invalid status code {}", in.status));
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    const bool have_head = parser_ && parser_->is_header_done();
    out->version(have_head && parser_->get().version() == 10 ? 10 : 11);
    out->result(static_cast<unsigned>(in.status));
    for (const auto& [name, value] : in.headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0 ||
          strcasecmp(name.c_str(), "Content-Length") == 0 || BreaksFraming(name) ||
          BreaksFraming(value)) {
        continue;
      }
      out->insert(name, value);
    }
    const bool bodiless = in.status == 204 || in.status == 304;
    std::optional<std::string> type = in.Header("Content-Type");
    if (type && BreaksFraming(*type)) type.reset();
    if (!in.body.empty() && !bodiless) {
      // Without a declared type a browser must not guess one: a guess of
      // HTML would run a script with the local API's origin.
      out->set(http::field::content_type, type.value_or("text/plain; charset=utf-8"));
    } else if (type) {
      out->set(http::field::content_type, *type);
    }
    out->keep_alive(keep_alive);
    if (bodiless) return out;
    if (request_.method == "HEAD") {
      out->content_length(in.body.size());
    } else {
      out->body() = in.body;
      out->prepare_payload();
    }
    return out;
  }

  void Answer(const Response& in, bool close) {
    // A body left unread ends the connection: its bytes would be taken for
    // the next request.
    const bool body_read = parser_ && parser_->is_done();
    bool keep_alive = !close && body_read && parser_->get().keep_alive();
    std::shared_ptr<http::response<http::string_body>> out;
    try {
      out = Render(in, keep_alive);
    } catch (const std::exception& e) {
      Panic(e.what());
      keep_alive = false;
      Response failed;
      failed.status = 500;
      out = Render(failed, keep_alive);
    }
    stream_.expires_after(Options().write_timeout);
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out, keep_alive](error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (!keep_alive) return self->Linger();
                        self->WaitForNext();
                      });
  }

  // A kept-alive connection waits for its next request without a worker and
  // for idle_timeout at most; the head deadline starts with its first byte.
  void WaitForNext() {
    parser_.reset();
    if (buffer_.size() > 0) return ReadHead();
    stream_.expires_after(Options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void Linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    Drain(0);
  }

  void Drain(size_t drained) {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this(), drained](error_code ec, size_t n) {
                              if (ec || drained + n > kLingerBytes) return self->Close();
                              self->Drain(drained + n);
                            });
  }

  void Close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Shared shared_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::array<char, 4096> scratch_;
};

// Accepts connections until the io_context stops; a failure that is not a
// passing shortage of resources ends serving.
class Listener {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor& acceptor, Shared shared)
      : ioc_(ioc), acceptor_(acceptor), shared_(shared), retry_(ioc) {}

  void Accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
            ec.value() == ENFILE) {
          retry_.expires_after(std::chrono::milliseconds(50));
          retry_.async_wait([this](error_code waited) {
            if (!waited) Accept();
          });
          return;
        }
        failure_ = ec;
        ioc_.stop();
        return;
      }
      std::make_shared<Connection>(std::move(socket), shared_)->Start();
      Accept();
    });
  }

  const std::optional<error_code>& failure() const { return failure_; }

 private:
  asio::io_context& ioc_;
  tcp::acceptor& acceptor_;
  Shared shared_;
  asio::steady_timer retry_;
  std::optional<error_code> failure_;
};

// "host:port", with the host in brackets when it is an IPv6 address.
std::string AddressText(const std::string& host, int port) {
  return host.find(':') != std::string::npos && !host.starts_with('[')
             ? fmt::format("[{}]:{}", host, port)
             : fmt::format("{}:{}", host, port);
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  mutable std::mutex mutex;
  std::condition_variable changed;
  State state = State::kIdle;
  bool running = false;  // inside ListenAndServe
  bool stop_requested = false;
  int port = 0;
  std::vector<std::string> unserved;
  // The running server's event loop; Stop stops it.
  std::shared_ptr<asio::io_context> ioc;
  std::thread thread;
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

Server::~Server() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

tolvane::Status Server::ListenAndServe() {
  Impl& impl = *impl_;
  auto ioc = std::make_shared<asio::io_context>(1);
  {
    std::lock_guard lock(impl.mutex);
    if (impl.running) return tolvane::Fail("server already running");
    if (impl.stop_requested) return tolvane::Fail("server stopped");
    impl.running = true;
    impl.ioc = ioc;
  }
  auto end = [&impl](tolvane::Status status) {
    {
      std::lock_guard lock(impl.mutex);
      impl.running = false;
      impl.state = State::kEnded;
      impl.ioc.reset();
    }
    impl.changed.notify_all();
    return status;
  };

  const ServerOptions& options = impl.options;
  if (options.hosts.empty()) return end(tolvane::Fail("listen tcp: no address"));
  const std::string address = AddressText(options.hosts.front(), options.port);
  for (const std::string& host : options.hosts) {
    if (!tolvane::IsLoopbackHost(host)) {
      return end(tolvane::Fail("listen tcp " + AddressText(host, options.port) +
                               ": not a loopback address"));
    }
  }
  if (options.port < 0 || options.port > 65535) {
    return end(tolvane::Fail("listen tcp " + address + ": invalid port"));
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> unserved;
  auto port = static_cast<unsigned short>(options.port);
  for (const std::string& host : options.hosts) {
    auto bound = Listen(*ioc, host, port);
    if (!bound) {
      if (acceptors.empty()) {
        return end(
            tolvane::Fail(fmt::format("listen tcp {}: {}", address, bound.error().Message())));
      }
      // A further address: the first one serves all the same. One the
      // machine does not have (no IPv6) is no news; one that another
      // program holds is, since a browser may try it first.
      if (!MachineLacksAddress(bound.error())) {
        unserved.push_back(
            fmt::format("listen tcp {}: {}", AddressText(host, port), bound.error().Message()));
      }
      continue;
    }
    if (acceptors.empty()) port = (*bound)->local_endpoint().port();
    acceptors.push_back(std::move(*bound));
  }
  {
    std::lock_guard lock(impl.mutex);
    impl.port = port;
    impl.unserved = std::move(unserved);
    impl.state = State::kListening;
  }
  impl.changed.notify_all();

  asio::thread_pool workers(static_cast<size_t>(std::max(1, options.workers)));
  std::vector<std::unique_ptr<Listener>> listeners;
  for (auto& acceptor : acceptors) {
    listeners.push_back(std::make_unique<Listener>(*ioc, *acceptor,
                                                   Shared{&impl.handler, &impl.options, &workers}));
    listeners.back()->Accept();
  }
  ioc->run();
  error_code ec;
  for (auto& acceptor : acceptors) acceptor->close(ec);
  // Handlers still running finish; their answers are dropped with the
  // connections when the event loop goes.
  workers.join();

  for (const auto& listener : listeners) {
    if (const auto& failure = listener->failure()) {
      return end(tolvane::Fail(fmt::format("serve {}: accept: {}", address, failure->message())));
    }
  }
  return end({});
}

void Server::Start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { (void)ListenAndServe(); });
}

void Server::Stop() {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mutex);
  impl.stop_requested = true;
  if (impl.ioc) impl.ioc->stop();
  impl.changed.wait(lock, [&impl] { return !impl.running; });
  impl.state = State::kEnded;
  impl.changed.notify_all();
}

bool Server::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [this] { return impl_->state != State::kIdle; });
  return impl_->state == State::kListening;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::vector<std::string> Server::Unserved() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unserved;
}

}  // namespace web
