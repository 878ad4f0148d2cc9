/*
 * Dials a client websocket with Asio and Beast, over TLS for wss, and runs it on an I/O thread
 * owned by the connection. Open, Read and WriteText start a coroutine on that thread through Run
 * and block until it ends, while Abort and StartPinger only post work to it. Flags, timers and
 * stream are thus used by one thread once the connection is built, and need no lock. A failed ping
 * leaves its text in ping_failure_, which DoRead reports in place of the stream's own error.
 */
#include <fmt/core.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include "daemon/service/websocket_connection.h"
#include "daemon/service/websocket_endpoint.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;
using websocket_endpoint::Endpoint;
using websocket_endpoint::ParseEndpoint;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A close reason is limited to 123 bytes by the protocol.
constexpr size_t kMaxCloseReason = 123;

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string ErrorText(const beast::error_code& ec) { return ec.message(); }

template <class Stream>
class Connection final : public WebsocketConnection {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  explicit Connection(std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)),
        ws_(MakeStream()),
        work_(io_.get_executor()),
        thread_([this] { io_.run(); }) {}

  // Stopping leaves queued handlers unrun, and the join makes sure that none still uses the
  // members when they are destroyed.
  ~Connection() override {
    io_.stop();
    thread_.join();
  }

  Status Open(const WebsocketDialOptions& options, const Endpoint& endpoint) {
    return Run<Status>([&]() { return DoOpen(options, endpoint); });
  }

  Result<WebsocketMessage> Read() override {
    return Run<Result<WebsocketMessage>>([this]() { return DoRead(); });
  }

  Status WriteText(std::string text) override {
    return Run<Status>(
        [this, text = std::move(text)]() mutable { return DoWrite(std::move(text)); });
  }

  void StartPinger(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) override {
    asio::post(io_, [this, interval, timeout] {
      ping_interval_ = interval;
      pong_timeout_ = timeout;
      ScheduleNextPing();
    });
  }

  void Abort() override {
    // closing_ silences the pinger, and closing the socket makes a waiting connect, read or write
    // complete with an error. The caller may return before this has run.
    asio::post(io_, [this] {
      aborted_ = true;
      closing_ = true;
      ping_timer_.cancel();
      pong_timer_.cancel();
      resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  Stream MakeStream();

  // Runs the coroutine made by `start` on the I/O thread and waits for its
  // result.
  template <class R, class F>
  R Run(F start) {
    // get() rethrows what the coroutine threw, which becomes an ordinary failure. Called from the
    // I/O thread this would block forever, as that thread has to run the coroutine. The wait also
    // keeps DoOpen's reference arguments valid.
    try {
      return asio::co_spawn(io_, start(), asio::use_future).get();
    } catch (const std::exception& e) {
      return Fail(fmt::format("websocket: {}", e.what()));
    }
  }

  asio::awaitable<Status> DoOpen(const WebsocketDialOptions& options, const Endpoint& endpoint) {
    beast::error_code ec;
    auto fail = [&](std::string_view step) -> Status {
      if (aborted_) return Fail("failed to open websocket: cancelled");
      return Fail(fmt::format("failed to open websocket: {}: {}", step, ErrorText(ec)));
    };
    if (aborted_) co_return fail("start");
    auto results = co_await resolver_.async_resolve(endpoint.host, endpoint.port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // aborted_ is tested beside ec here and below, because an abort can run when a successful
    // completion is already queued.
    if (ec || aborted_) co_return fail("resolve");

    auto& transport = beast::get_lowest_layer(ws_);
    // One limit covers connect and TLS together; resolving comes before it, and the upgrade is
    // timed by the stream's own option below.
    transport.expires_after(options.handshake_timeout);
    co_await transport.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted_) co_return fail("connect");

    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      if (!IsIpAddress(endpoint.host) &&
          !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
        co_return Fail("failed to open websocket: cannot set the TLS server name");
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      // A valid chain alone would accept a certificate issued for another host; this ties it to
      // the endpoint's. It has to be set before the handshake, which runs the check.
      tls.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
      co_await tls.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec || aborted_) co_return fail("TLS handshake");
    }
    // The websocket stream keeps time itself from here; the transport's deadline, if left on,
    // would end the connection when it ran out.
    transport.expires_never();

    // There is no idle limit and no automatic keep-alive ping, as the pinger below finds dead
    // connections. The first value also bounds the closing handshake.
    ws_.set_option(websocket::stream_base::timeout{options.handshake_timeout,
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& request) {
          // set replaces a field of the same name, so a caller's header wins over the transport's,
          // and the later of two equal names stays.
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    // The limit is kept by DoRead itself.
    ws_.read_message_max(0);
    read_limit_ = options.read_limit;
    // Beast handles incoming control frames during a read, so the pinger needs a caller that keeps
    // reading; otherwise the pong goes unnoticed and the ping times out.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) OnPong();
    });
    websocket::response_type response;
    co_await ws_.async_handshake(response, endpoint.host_header, endpoint.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      co_return Fail(
          fmt::format("failed to open websocket: the service answered the upgrade with {}",
                      response.result_int()));
    }
    if (ec || aborted_) co_return fail("handshake");
    co_return Status{};
  }

  // Reads frame by frame up to one byte over the limit, so that a longer
  // message fails without being held whole.
  asio::awaitable<Result<WebsocketMessage>> DoRead() {
    if (aborted_) co_return Fail("failed to read message: connection aborted");
    beast::error_code ec;
    buffer_.clear();
    do {
      // With a limit of 10 and 4 bytes held, at most 7 more are asked for, and an 11th byte shows
      // the message is too long. The loop repeats only while the limit is kept, so the amount
      // stays at least 1; Beast would take 0 as leave to choose a size.
      co_await ws_.async_read_some(buffer_, read_limit_ + 1 - buffer_.size(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      // Tested first, since the close after a failed ping also ends the read with an error, which
      // would hide the cause.
      if (ping_failure_) co_return Fail(*ping_failure_);
      if (aborted_) co_return Fail("failed to read message: connection aborted");
      if (ec) co_return Fail(fmt::format("failed to read message: {}", ErrorText(ec)));
      if (buffer_.size() > read_limit_) {
        co_return Fail(
            fmt::format("failed to read message: message longer than {} bytes", read_limit_));
      }
    } while (!ws_.is_message_done());
    WebsocketMessage message;
    message.kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
    message.data = beast::buffers_to_string(buffer_.data());
    co_return message;
  }

  asio::awaitable<Status> DoWrite(std::string text) {
    if (aborted_) co_return Fail("failed to write message: connection aborted");
    beast::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(fmt::format("failed to write message: {}", ErrorText(ec)));
    co_return Status{};
  }

  // The pinger: everything below runs on the I/O thread.
  void ScheduleNextPing() {
    if (closing_) return;
    // The interval runs from this call, so with 30 s and a pong after 2 s the next ping goes out
    // 32 s after the last.
    ping_timer_.expires_after(ping_interval_);
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (!ec && !closing_) SendPing();
    });
  }

  void SendPing() {
    uint64_t ping = ++ping_number_;
    awaiting_pong_ = true;
    pong_timer_.expires_after(pong_timeout_);
    pong_timer_.async_wait([this, ping](beast::error_code ec) {
      // A time-out already queued when its pong came must not count against a later ping: the one
      // for ping 3 finds ping_number_ at 4 and does nothing.
      if (ec || !awaiting_pong_ || ping != ping_number_) return;
      ClosePinged("failed to ping: no pong within the time limit");
    });
    ws_.async_ping({}, [this](beast::error_code ec) {
      if (ec) ClosePinged(fmt::format("failed to ping: {}", ErrorText(ec)));
    });
  }

  void OnPong() {
    // Pings carry no payload, so any pong answers the waiting one; an unasked pong must not put
    // off the next ping.
    if (!awaiting_pong_) return;
    awaiting_pong_ = false;
    pong_timer_.cancel();
    ScheduleNextPing();
  }

  void ClosePinged(std::string failure) {
    // A time-out and a send error can both arrive here; the first one is kept, and after an abort
    // neither is recorded.
    if (closing_) return;
    closing_ = true;
    ping_failure_ = failure;
    ping_timer_.cancel();
    pong_timer_.cancel();
    if (failure.size() > kMaxCloseReason) failure.resize(kMaxCloseReason);
    websocket::close_reason reason(websocket::close_code::internal_error, failure);
    ws_.async_close(reason, [this](beast::error_code) {
      // Whatever the peer did with the close, the connection is over.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  // Declared first so that it is destroyed last, after the resolver, stream and timers that use
  // it.
  asio::io_context io_;
  // Null for a plain connection; a TLS stream refers to it for its life.
  std::shared_ptr<asio::ssl::context> tls_;
  tcp::resolver resolver_{io_};
  Stream ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer ping_timer_{io_};
  asio::steady_timer pong_timer_{io_};
  std::chrono::milliseconds ping_interval_{0};
  std::chrono::milliseconds pong_timeout_{0};
  size_t read_limit_ = 0;
  uint64_t ping_number_ = 0;
  bool awaiting_pong_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  std::optional<std::string> ping_failure_;
  // Keeps run() from returning while nothing is pending; without it the thread could end before
  // the first coroutine arrives, and Run would wait forever. The thread comes last so that it
  // starts when the other members are ready.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <>
PlainStream Connection<PlainStream>::MakeStream() {
  return PlainStream(io_);
}

template <>
TlsStream Connection<TlsStream>::MakeStream() {
  return TlsStream(io_, *tls_);
}

// The system's authorities and the extra file, for verifying the peer.
Result<std::shared_ptr<asio::ssl::context>> TlsContext(const std::string& extra_ca_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Fail(fmt::format("failed to load the system's authorities: {}", ec.message()));
  if (!extra_ca_file.empty()) {
    context->load_verify_file(extra_ca_file, ec);
    if (ec) {
      return Fail(
          fmt::format("failed to load the authorities of {}: {}", extra_ca_file, ec.message()));
    }
  }
  return context;
}

template <class Stream>
Result<std::unique_ptr<WebsocketConnection>> Open(const WebsocketDialOptions& options,
                                                  const Endpoint& endpoint,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  std::stop_token stop) {
  auto connection = std::make_unique<Connection<Stream>>(std::move(tls));
  Connection<Stream>* opening = connection.get();
  {
    // If a stop was already requested, Abort is called right here and DoOpen finds aborted_ set at
    // its start. The inner block removes the callback before the connection is handed over or
    // destroyed, so a later stop neither closes an open connection nor uses a dead pointer.
    std::stop_callback abort(stop, [opening] { opening->Abort(); });
    if (Status s = opening->Open(options, endpoint); !s) return std::unexpected(s.error());
  }
  return connection;
}

}  // namespace

Result<std::unique_ptr<WebsocketConnection>> WebsocketConnection::Dial(
    const WebsocketDialOptions& options, std::stop_token stop) {
  auto endpoint = ParseEndpoint(options.url, options.path);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (!endpoint->tls) return Open<PlainStream>(options, *endpoint, nullptr, stop);
  auto tls = TlsContext(options.extra_ca_file);
  if (!tls) return std::unexpected(tls.error());
  return Open<TlsStream>(options, *endpoint, *tls, stop);
}

}  // namespace service
