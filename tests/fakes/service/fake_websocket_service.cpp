/*
 * Plays the server end of a TLS websocket on one I/O thread, while test threads steer it and look
 * at what it recorded. An accepted socket goes through the TLS handshake, a plain HTTP read of the
 * opening request, and then either a refusal or an upgrade followed by a read loop. Control calls
 * are posted to the I/O thread through OnIo, so connection state needs no lock. Results travel the
 * other way through Record, which changes the lists and counters under mutex_ and wakes the Wait
 * methods.
 */
#include "tests/fakes/service/fake_websocket_service.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <future>
#include <list>
#include <thread>

#include "tests/fakes/http/test_authority.h"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeWebsocketService::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Everything below is touched on the I/O thread only.
  std::list<std::shared_ptr<Connection>> open;
  // Connections opened while reading was stopped; they have no read pending until ResumeReading
  // starts one.
  std::vector<std::shared_ptr<Connection>> stalled;
  bool reading_stopped = false;
  int reject_status = 0;
  std::function<void(const Message&)> on_message;
  std::thread thread;

  // Runs `task` on the I/O thread and waits for its result.
  template <class F>
  auto OnIo(F task) -> decltype(task()) {
    // The future also carries an exception thrown by the task to the caller. Calling this on the
    // I/O thread, for instance by sending from on_message, would block forever, because the thread
    // would wait for a task only it can run.
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto result = packaged.get_future();
    asio::post(io, [&packaged] { packaged(); });
    return result.get();
  }
};

// One client connection. Before it is listed in `open`, only the shared pointer held by its
// pending handler keeps it alive, which is why each asynchronous step captures `self`.
struct FakeWebsocketService::Connection : std::enable_shared_from_this<Connection> {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Connection(FakeWebsocketService& owner, tcp::socket socket)
      : owner(owner), ws(std::move(socket), owner.impl_->tls) {}

  void Start() {
    ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      if (!ec) self->ReadRequest();
                                    });
  }

  void ReadRequest() {
    // The request is read as ordinary HTTP, not by the websocket stream, so that its headers can
    // be recorded and a status chosen before anything is answered.
    http::async_read(ws.next_layer(), buffer, request,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    Handshake handshake;
    handshake.target = std::string(request.target());
    for (const auto& field : request.base()) {
      handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The query is ignored for matching but kept in the record: "/api/v3/ws?a=1" matches kPath.
    // Without a '?', find gives npos and the whole target is compared.
    std::string path = handshake.target.substr(0, handshake.target.find('?'));
    // The order decides which status wins: a wrong path gets 404 even while handshakes are being
    // rejected, and a rejection applies even to a request that asks for no upgrade.
    if (path != kPath) {
      handshake.status = 404;
    } else if (owner.impl_->reject_status != 0) {
      handshake.status = owner.impl_->reject_status;
    } else if (!websocket::is_upgrade(request)) {
      handshake.status = 400;
    } else {
      handshake.status = 101;
    }
    // Copied first because the handshake is moved into the record. Recording precedes the answer,
    // so a client that has its answer is already in Handshakes.
    int status = handshake.status;
    owner.Record([&] { owner.handshakes_.push_back(std::move(handshake)); });
    if (status != 101) return Refuse(status);

    // Runs only while a read is in progress, so pings on an unread connection are not counted. The
    // stream owns this callback, so capturing a shared pointer would make the connection keep
    // itself alive.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) owner.Record([&] { ++owner.pings_; });
    });
    ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Opened();
    });
  }

  void Refuse(int status) {
    // Shared with the handler because the response must outlive this function until the write
    // completes; 11 means HTTP/1.1.
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(ws.next_layer(), *response,
                      [self = shared_from_this(), response](beast::error_code, size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws).socket().close(ignored);
                      });
  }

  void Opened() {
    Impl& impl = *owner.impl_;
    // Appending keeps the newest connection at the back, where Send looks for it.
    impl.open.push_back(shared_from_this());
    owner.Record([&] { ++owner.open_; });
    // The flag is checked only here, so a connection already in its read loop carries on when
    // reading is stopped.
    if (impl.reading_stopped) {
      impl.stalled.push_back(shared_from_this());
    } else {
      Read();
    }
  }

  void Read() {
    ws.async_read(buffer,
                  [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      websocket::close_reason reason = ws.reason();
      // A code is present only when the peer sent a close frame; a connection that simply broke is
      // removed without an entry in closes_.
      if (reason.code != websocket::close_code::none) {
        owner.Record([&] {
          owner.closes_.push_back({reason.code, std::string(reason.reason.c_str())});
        });
      }
      return Closed();
    }
    Message message{ws.got_text(), beast::buffers_to_string(buffer.data())};
    // The next read appends to the buffer, so without this each message would begin with the ones
    // before it.
    buffer.consume(buffer.size());
    // Called before the message is recorded and without mutex_ held, so once WaitForMessages sees
    // a message its callback has already returned.
    if (owner.impl_->on_message) owner.impl_->on_message(message);
    owner.Record([&] { owner.messages_.push_back(std::move(message)); });
    Read();
  }

  void Closed() {
    Impl& impl = *owner.impl_;
    auto self = shared_from_this();
    auto it = std::find(impl.open.begin(), impl.open.end(), self);
    // Only the first call for a listed connection counts, so open_ cannot be decremented twice.
    if (it == impl.open.end()) return;
    impl.open.erase(it);
    owner.Record([&] { --owner.open_; });
  }

  void Queue(bool text, std::string data) {
    outbox.emplace_back(text, std::move(data));
    // The stream allows one write at a time. A first message makes the size 1 and starts writing;
    // a second makes it 2 and only waits, until the first one's handler pops it and writes the
    // next.
    if (outbox.size() == 1) WriteNext();
  }

  void WriteNext() {
    ws.text(outbox.front().first);
    // The buffer points into the queue's front element, which therefore stays there until the
    // write is done. Appending to a deque does not move its elements.
    ws.async_write(asio::buffer(outbox.front().second),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->outbox.pop_front();
                     if (!ec && !self->outbox.empty()) self->WriteNext();
                   });
  }

  void Drop() {
    // Closing just the TCP socket makes a pending read fail, and OnRead then takes the connection
    // off the list. An unread connection stays counted as open until ResumeReading starts its
    // read.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  FakeWebsocketService& owner;
  Stream ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::deque<std::pair<bool, std::string>> outbox;
};

std::optional<std::string> FakeWebsocketService::Handshake::Header(const std::string& name) const {
  auto lower = [](std::string text) {
    // Header names are compared without regard to case, and the first match wins when a name
    // repeats. The unsigned char parameter matters because tolower is undefined for negative
    // values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

FakeWebsocketService::FakeWebsocketService() : FakeWebsocketService(Options{}) {}

FakeWebsocketService::FakeWebsocketService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->on_message = std::move(options.on_message);
  const TestAuthority& authority = TestAuthority::Shared();
  impl_->tls.use_certificate_chain_file(options.cert_file.empty() ? authority.server_cert_file
                                                                  : options.cert_file);
  impl_->tls.use_private_key_file(
      options.key_file.empty() ? authority.server_key_file : options.key_file,
      asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(options.port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket, since with port 0 the system picks the number at bind.
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run returns at once when there is no work pending.
  Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeWebsocketService::~FakeWebsocketService() {
  // Pending handlers are abandoned, not completed. After the join no other thread touches the
  // connection lists, so they can be cleared here.
  impl_->io.stop();
  impl_->thread.join();
  impl_->open.clear();
  impl_->stalled.clear();
}

void FakeWebsocketService::Accept() {
  impl_->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    // Each accept starts the next one, so one is pending at a time; an error ends the chain.
    Accept();
  });
}

std::string FakeWebsocketService::Origin() const {
  return "wss://localhost:" + std::to_string(port_);
}

void FakeWebsocketService::SendLines(std::istream& in,
                                     const std::function<void(const std::string&)>& unsent) {
  std::string line;
  while (std::getline(in, line)) {
    // "binary abc" sends "abc" as a binary message, the prefix being 7 characters long. `unsent`
    // gets the line with its prefix.
    bool sent = line.starts_with("binary ") ? SendBinary(line.substr(7)) : SendText(line);
    if (!sent) unsent(line);
  }
}

bool FakeWebsocketService::Send(bool text, std::string data) {
  return impl_->OnIo([&] {
    // True means the message was queued, not that it was written or received.
    if (impl_->open.empty()) return false;
    impl_->open.back()->Queue(text, std::move(data));
    return true;
  });
}

bool FakeWebsocketService::SendText(std::string data) { return Send(true, std::move(data)); }
bool FakeWebsocketService::SendBinary(std::string data) { return Send(false, std::move(data)); }

void FakeWebsocketService::DropConnections() {
  impl_->OnIo([&] {
    // Drop leaves the list itself unchanged; removal happens later in the read handlers, so
    // iterating here is sound.
    for (const auto& connection : impl_->open) connection->Drop();
  });
}

void FakeWebsocketService::RejectHandshakes(int status) {
  impl_->OnIo([&] { impl_->reject_status = status; });
}

void FakeWebsocketService::StopReading() {
  impl_->OnIo([&] { impl_->reading_stopped = true; });
}

void FakeWebsocketService::ResumeReading() {
  impl_->OnIo([&] {
    impl_->reading_stopped = false;
    // Only stalled connections are started, because the others already have a read pending and a
    // stream allows just one.
    for (const auto& connection : impl_->stalled) connection->Read();
    impl_->stalled.clear();
  });
}

template <class F>
void FakeWebsocketService::Record(F change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  // Wakes every waiter, as each may be waiting for a different condition.
  changed_.notify_all();
}

std::vector<FakeWebsocketService::Handshake> FakeWebsocketService::Handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

size_t FakeWebsocketService::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::vector<FakeWebsocketService::Message> FakeWebsocketService::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FakeWebsocketService::Close> FakeWebsocketService::Closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

size_t FakeWebsocketService::Pings() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

template <class Predicate>
bool FakeWebsocketService::WaitUntil(std::chrono::milliseconds timeout, Predicate predicate) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so something that already happened counts. Totals are
  // never reset: to wait for one more message after two, ask for 3.
  return changed_.wait_for(lock, timeout, predicate);
}

bool FakeWebsocketService::WaitForHandshakes(size_t count,
                                             std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return handshakes_.size() >= count; });
}

bool FakeWebsocketService::WaitForOpenConnections(size_t count,
                                                  std::chrono::milliseconds timeout) const {
  // Compared for equality, unlike the growing totals, because this number also falls; a count of 0
  // waits for all connections to end.
  return WaitUntil(timeout, [&] { return open_ == count; });
}

bool FakeWebsocketService::WaitForMessages(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return messages_.size() >= count; });
}

bool FakeWebsocketService::WaitForCloses(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return closes_.size() >= count; });
}

bool FakeWebsocketService::WaitForPings(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return pings_ >= count; });
}

}  // namespace fakes
