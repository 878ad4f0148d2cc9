#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakes {

// An HTTP proxy on loopback for the span of a test: it answers CONNECT
// with 200 and then carries the bytes both ways between the client and the
// host it named; any other request gets 405.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;
  // The "host:port" of every tunnel asked for so far, in order.
  std::vector<std::string> Tunnels() const;

  // The listener and the tunnels' record, shared with the tunnels, which
  // may outlive the object.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fakes
