/*
 * Runs a CONNECT proxy on a loopback port. One thread accepts, and each client gets a detached
 * thread that reads the request, records its target, connects to it and then copies bytes both
 * ways. The object and its threads share the state by shared_ptr, so a tunnel still open when the
 * object goes keeps the io_context its sockets need. The mutex guards the tunnel list and the stop
 * flag.
 */
#include "tests/fakes/proxy/fake_proxy.h"

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeProxy::State {
  // Declared before the acceptor, which is built from it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  std::vector<std::string> tunnels;
  bool stopping = false;
  std::thread accepting;
};

namespace {

// Copies from one socket to the other until either side ends, then ends
// both.
void Pump(tcp::socket& from, tcp::socket& to) {
  char buffer[16384];
  boost::system::error_code ec;
  for (;;) {
    size_t n = from.read_some(asio::buffer(buffer), ec);
    // The end of the stream is reported as an error too, so an ordinary close also leaves the
    // loop.
    if (ec || asio::write(to, asio::buffer(buffer, n), ec) != n || ec) break;
  }
  // Shutting down both sockets wakes the Pump of the other direction from its read, without which
  // the join in Serve would not return.
  from.shutdown(tcp::socket::shutdown_both, ec);
  to.shutdown(tcp::socket::shutdown_both, ec);
}

void Serve(const std::shared_ptr<FakeProxy::State>& state, tcp::socket client) {
  boost::system::error_code ec;
  asio::streambuf head;
  asio::read_until(client, head, "\r\n\r\n", ec);
  if (ec) return;
  std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  std::string line = text.substr(0, text.find("\r\n"));
  if (!line.starts_with("CONNECT ")) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n\r\n")), ec);
    return;
  }
  // "CONNECT " is 8 characters long, so "CONNECT example.com:443 HTTP/1.1" gives
  // "example.com:443".
  std::string authority = line.substr(8, line.find(' ', 8) - 8);
  {
    // Recorded before the connection is tried, so a target that ends in a 502 is listed as well.
    std::lock_guard lock(state->mutex);
    state->tunnels.push_back(authority);
  }
  // The last colon splits off the port, as an IPv6 host has colons itself: "[::1]:443" gives
  // "[::1]", then "::1" for the resolver.
  size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  tcp::socket upstream(client.get_executor());
  tcp::resolver resolver(client.get_executor());
  auto found = resolver.resolve(host, authority.substr(colon + 1), ec);
  if (!ec) asio::connect(upstream, found, ec);
  if (ec) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
    return;
  }
  asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
              ec);
  // What the client sent after its request is already the tunnel's.
  size_t read_ahead = head.size() - (text.find("\r\n\r\n") + 4);
  if (read_ahead > 0) asio::write(upstream, asio::buffer(text.substr(text.size() - read_ahead)), ec);
  std::thread back([&] { Pump(upstream, client); });
  Pump(client, upstream);
  back.join();
}

}  // namespace

FakeProxy::FakeProxy() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  state->accepting = std::thread([state] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket client(state->io);
      state->acceptor.accept(client, ec);
      {
        std::lock_guard lock(state->mutex);
        if (ec || state->stopping) return;
      }
      // A tunnel lives as long as its two peers; it holds the state.
      std::thread([state, client = std::move(client)]() mutable {
        Serve(state, std::move(client));
      }).detach();
    }
  });
}

FakeProxy::~FakeProxy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // A connection of its own wakes the accepting thread, which then ends.
  boost::system::error_code ec;
  tcp::socket waker(state_->io);
  waker.connect(state_->acceptor.local_endpoint(), ec);
  state_->accepting.join();
}

std::string FakeProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

std::vector<std::string> FakeProxy::Tunnels() const {
  std::lock_guard lock(state_->mutex);
  return state_->tunnels;
}

}  // namespace fakes
