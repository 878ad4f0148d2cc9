/*
 * Drives the fake service from another process over one loopback TCP connection that carries text
 * lines. A reader thread splits the incoming bytes into lines and queues them in lines_, while
 * calling threads write commands and messages. Command and NextMessage both wait in Take, which
 * picks out the first queued line with their prefix, so answers and websocket messages share the
 * connection without getting in each other's way. The constructor uses this same path to learn the
 * origins, so the reader has to be running before it sends its first command.
 */
#include "tests/fakes/service/fake_service_control.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdlib>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kAnswerTime{30};

// A path of the Linux side as this program opens it: under Wine, the
// whole Linux file tree is the drive Z:.
std::string LocalPath(std::string path) {
#ifdef _WIN32
  // "/tmp/ca.pem" becomes "Z:/tmp/ca.pem"; a relative path is left alone.
  if (path.starts_with("/")) path = "Z:" + path;
#endif
  return path;
}

}  // namespace

struct FakeServiceControl::Connection {
  asio::io_context io;
  tcp::socket socket{io};
  std::mutex write_mutex;
};

FakeServiceControl::FakeServiceControl(int port) : connection_(std::make_unique<Connection>()) {
  boost::system::error_code ec;
  connection_->socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::runtime_error("cannot reach the fake service's control port: " + ec.message());
  reader_ = std::thread([this] { ReadLines(); });
  auto origins = nlohmann::json::parse(Command("origins"));
  origin_ = origins.at("service").get<std::string>();
  websocket_origin_ = origins.at("websocket").get<std::string>();
  ca_file_ = LocalPath(origins.at("ca_file").get<std::string>());
}

std::unique_ptr<FakeServiceControl> FakeServiceControl::FromEnvironment(const char* variable) {
  const char* port = std::getenv(variable);
  if (port == nullptr) {
    throw std::runtime_error(std::string(variable) +
                             " is not set: run the test through with_fake_service");
  }
  return std::make_unique<FakeServiceControl>(std::atoi(port));
}

FakeServiceControl::~FakeServiceControl() {
  boost::system::error_code ignored;
  // Shutting the socket down ends the reader's blocking read; without it the join would wait until
  // the other side closed.
  connection_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  reader_.join();
}

void FakeServiceControl::Write(const std::string& line) {
  // Keeps lines from different threads whole on the wire.
  std::lock_guard lock(connection_->write_mutex);
  asio::write(connection_->socket, asio::buffer(line + "\n"));
}

void FakeServiceControl::ReadLines() {
  // Lives across iterations because one read may bring bytes beyond the newline, which belong to
  // the next line.
  asio::streambuf input;
  boost::system::error_code ec;
  while (asio::read_until(connection_->socket, input, '\n', ec) > 0 && !ec) {
    std::istream stream(&input);
    std::string line;
    std::getline(stream, line);
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    arrived_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    // Lets Take give up at once when the connection is gone, instead of sitting out its timeout.
    ended_ = true;
  }
  arrived_.notify_all();
}

std::optional<std::string> FakeServiceControl::Take(const std::string& prefix,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate itself removes the line, under the lock, so no two callers get the same one.
  // Lines with other prefixes stay queued, and the search comes before ended_ so that lines
  // received before the end can still be taken.
  arrived_.wait_for(lock, timeout, [&] {
    auto line = std::find_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
    if (line != lines_.end()) {
      found = line->substr(prefix.size());
      lines_.erase(line);
      return true;
    }
    return ended_;
  });
  return found;
}

void FakeServiceControl::SendLine(const std::string& line) { Write(line); }

std::string FakeServiceControl::Command(const std::string& command) {
  Write("!" + command);
  // Answers are matched by the command's first word: "wait pings 3" waits for a line starting
  // "!wait ", and "!wait ok" returns "ok".
  std::string word = command.substr(0, command.find(' '));
  auto answer = Take("!" + word + " ", kAnswerTime);
  if (!answer) throw std::runtime_error("the fake service did not answer !" + command);
  return *answer;
}

std::optional<std::string> FakeServiceControl::NextMessage(std::chrono::milliseconds timeout) {
  return Take("message ", timeout);
}

}  // namespace fakes
