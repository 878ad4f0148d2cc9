/*
 * Runs the web server on real loopback sockets and checks what travels over the wire. Most tests
 * share the routes built by TestRoutes and a system-chosen port; a library client covers ordinary
 * requests, while a raw connection covers partial, pipelined and malformed ones and watches for
 * the server hanging up. Further tests cover binding and stopping, slow and idle clients, the size
 * limits, and the wrapper that reports a throwing route. In each test with a running server,
 * WaitReady has to succeed before Port() is used to connect.
 */
#include "daemon/web/server.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "daemon/report/client.h"
#include "daemon/web/listen.h"
#include "daemon/web/recover.h"
#include "daemon/web/router.h"
#include "tests/report/fake_collector.h"
#include "tests/support/log_capture.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing_support::LogCapture;

// Port 0 makes the system pick a free port, so tests that run side by side do not collide.
web::ServerOptions Ephemeral() {
  web::ServerOptions options;
  options.port = 0;
  return options;
}

// A client connection driven byte by byte, for what a library client
// cannot do: send slowly, stay silent, or watch the server hang up.
class RawConnection {
 public:
  // To 127.0.0.1, or with `ipv6` to ::1.
  explicit RawConnection(int port, bool ipv6 = false) {
    boost::system::error_code ec;
    const asio::ip::address loopback = ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v4::loopback());
    // With an error code the connect does not throw; a failure shows in Connected() instead.
    socket_.connect({loopback, static_cast<unsigned short>(port)}, ec);
    connected_ = !ec;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    // The write goes on until all bytes are sent or an error occurs, so a hung-up server gives
    // false. The write stands first because it sets the error code tested after it.
    return asio::write(socket_, asio::buffer(bytes), ec) == bytes.size() && !ec;
  }
  // What arrives within `timeout`, until `enough` is part of it or the
  // server closes; `closed` tells whether it closed.
  std::string Receive(std::chrono::milliseconds timeout, std::string_view enough = {},
                      bool* closed = nullptr) {
    // A blocking read has no time limit, so each round starts one asynchronous read and runs the
    // context for the time left. The result can go beyond `enough`: a round takes up to 4096 bytes
    // and appends them all.
    std::string got;
    // One deadline covers all rounds, so a server that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (closed != nullptr) *closed = false;
    while (enough.empty() || got.find(enough) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      char buffer[4096];
      boost::system::error_code ec;
      size_t n = 0;
      bool done = false;
      socket_.async_read_some(asio::buffer(buffer), [&](boost::system::error_code e, size_t k) {
        ec = e;
        n = k;
        done = true;
      });
      // A context that has run out of work stays stopped, and without the restart the next run
      // would return at once.
      io_.restart();
      io_.run_for(left);
      if (!done) {
        // Nothing within the time: the pending read is called off.
        socket_.cancel(ec);
        // The handler of the cancelled read has to run before the loop is left, since it writes to
        // local variables that go away with this round.
        io_.restart();
        io_.run();
        break;
      }
      // Any read error counts as closed, a reset as well as an orderly end.
      if (ec || n == 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      got.append(buffer, n);
    }
    return got;
  }
  // Whether the server hangs up within `timeout` (whatever it sends first).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    bool closed = false;
    // With nothing to look for, the reading goes on until the server closes or the time is up, and
    // the bytes are thrown away.
    Receive(timeout, {}, &closed);
    return closed;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  bool connected_ = false;
};

// The whole head is 47 bytes, a number the slow-client tests rely on. HTTP/1.1 without a
// Connection header keeps the connection open after the answer.
constexpr char kVersionRequest[] = "GET /version HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";

web::Router TestRoutes() {
  web::Router router;
  // The error is read only when the check fails, as the message of a passing EXPECT is not
  // evaluated.
  auto ok = [](auto status) { EXPECT_TRUE(status.has_value()) << status.error().Message(); };
  // Answers with body, query and the X-Custom header joined by bars, "-" standing for a missing
  // header: a body "hello" alone gives "hello||-".
  ok(router.Handle("POST /echo/{id}", [](const web::Request& request) {
    web::Response response;
    response.SetHeader("Content-Type", "application/json");
    response.SetHeader("X-Id", request.PathValue("id"));
    // The routes set "*" themselves so that the tests can show the server removing or replacing
    // it.
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.body = request.body + "|" + request.query + "|" +
                    request.Header("X-Custom").value_or("-");
    return response;
  }));
  ok(router.Handle("GET /version", [](const web::Request&) {
    web::Response response;
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Content-Type", "application/json");
    response.body = "{\"version\":\"5.0.39\"}\n";
    return response;
  }));
  ok(router.Handle("GET /untyped", [](const web::Request&) {
    web::Response response;
    response.body = "<script>alert(1)</script>";
    return response;
  }));
  ok(router.Handle("GET /split", [](const web::Request&) {
    web::Response response;
    response.SetHeader("X-Split", "a\r\nSet-Cookie: stolen=1");
    response.body = "ok";
    return response;
  }));
  ok(router.Handle("GET /status/{code}", [](const web::Request& request) {
    web::Response response;
    response.status = std::stoi(request.PathValue("code"));
    response.body = "body";
    return response;
  }));
  ok(router.Handle("OPTIONS /version", web::PreflightHandler("GET", "Content-Type")));
  // The return type must be spelled out: a lambda that only throws would be deduced to return
  // nothing and would not fit a handler.
  ok(router.Handle("GET /throw", [](const web::Request&) -> web::Response {
    throw std::runtime_error("route failed");
  }));
  return router;
}

// Gives each test its own running server and a client for it. If the server does not come up, the
// failed assertion in SetUp keeps the test body from running. No test of this fixture stops the
// server, so that is left to its destructor; the client is declared later and goes first.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<web::Server>(TestRoutes().AsHandler(), Ephemeral());
    server_->Start();
    ASSERT_TRUE(server_->WaitReady(5s));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(5, 0);
  }

  std::unique_ptr<web::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, HandsMethodPathValuesQueryHeadersAndBodyToTheRoute) {
  auto res = client_->Post("/echo/42?a=1&b=x%20y", {{"X-Custom", "yes"}}, "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The query arrives undecoded, %20 included, unlike the path values.
  EXPECT_EQ(res->body, "hello|a=1&b=x%20y|yes");
  EXPECT_EQ(res->get_header_value("X-Id"), "42");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // No Origin header: no CORS answer, whatever the route set.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, HeadIsAnsweredWithoutBody) {
  auto res = client_->Head("/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

TEST_F(ServerTest, BodyWithoutTypeIsNotLeftToGuessing) {
  // The route sends a script without naming a type. Marked as plain text, a browser has no reason
  // to run it as a page.
  auto res = client_->Get("/untyped");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, HostAndOriginChecksOverTheWire) {
  struct Case {
    const char* name;
    const char* method;
    httplib::Headers headers;
    int status;
    const char* allow_origin;  // expected Access-Control-Allow-Origin, "" for none
  };
  const Case cases[] = {
      {"plain loopback", "GET", {}, 200, ""},
      {"localhost name", "GET", {{"Host", "localhost:8080"}}, 200, ""},
      {"rebound name", "GET", {{"Host", "attacker.example:8080"}}, 403, ""},
      {"UI origin", "GET", {{"Origin", "http://localhost:8080"}}, 200, "http://localhost:8080"},
      {"other UI name", "GET", {{"Origin", "http://[::1]:8080"}}, 200, "http://[::1]:8080"},
      {"foreign origin", "GET", {{"Origin", "https://evil.example"}}, 403, ""},
      {"preflight from UI", "OPTIONS",
       {{"Origin", "http://127.0.0.1:8080"}, {"Access-Control-Request-Method", "GET"}}, 200,
       "http://127.0.0.1:8080"},
      {"preflight from elsewhere", "OPTIONS",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = std::string(c.method) == "GET"
                              ? client_->Get("/version", c.headers)
                              : client_->Options("/version", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A missing header reads as an empty text, which is why "" in the table stands for none.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allow_origin);
    if (c.status == 200 && std::string(c.method) == "OPTIONS") {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET");
    }
  }
}

TEST_F(ServerTest, FailingRouteIsAnswered500AndTheServerGoesOn) {
  // Set up before the request, so that it catches the line logged for the failing route.
  LogCapture log;
  auto failed = client_->Get("/throw");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("route failed"));

  // A new client, and so a new connection, keeps this check independent of what became of the
  // failed one.
  httplib::Client fresh("127.0.0.1", server_->Port());
  auto next = fresh.Get("/version");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(ServerBindTest, TakenPortLeavesTheCallerRunningAndLogsNothing) {
  LogCapture log;
  web::Server first(TestRoutes().AsHandler(), Ephemeral());
  first.Start();
  ASSERT_TRUE(first.WaitReady(5s));

  web::ServerOptions same_port;
  same_port.port = first.Port();
  web::Server second(TestRoutes().AsHandler(), same_port);
  second.Start();
  EXPECT_FALSE(second.WaitReady(5s)) << "a second server shares the port";
  // The port stays 0 after a failed start, even though a fixed one was asked for.
  EXPECT_EQ(second.Port(), 0);

  // Run where a wrongly successful bind cannot hold the test up.
  web::Server third(TestRoutes().AsHandler(), same_port);
  // Empty until ListenAndServe returns, so a missing result and a failed one can be told apart. It
  // is read only after the join, which orders it behind the write on the other thread.
  std::optional<tolvane::Status> result;
  std::thread serving([&] { result = third.ListenAndServe(); });
  third.WaitReady(5s);
  third.Stop();
  serving.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_THAT(result->error().Message(), HasSubstr(std::to_string(first.Port())));

  // The first server still has every request.
  httplib::Client client("127.0.0.1", first.Port());
  // Several requests, because a port shared by two sockets could send some of them to the wrong
  // one.
  for (int i = 0; i < 4; ++i) {
    auto res = client.Get("/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServerBindTest, RefusesToListenBeyondLoopback) {
  // In the second list one address is fine, yet the other alone makes the server refuse the whole
  // list.
  for (std::vector<std::string> hosts :
       {std::vector<std::string>{"0.0.0.0"}, std::vector<std::string>{"127.0.0.1", "::"}}) {
    web::ServerOptions everywhere = Ephemeral();
    everywhere.hosts = hosts;
    web::Server server(TestRoutes().AsHandler(), everywhere);
    auto result = server.ListenAndServe();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().Message(), HasSubstr("not a loopback address"));
  }
}

// A listening socket on [::1] that the test holds; its port is 0 when the
// machine has no IPv6 loopback.
class Ipv6Holder {
 public:
  // The zeroed address asks for port 0, and getsockname reads back the port the system chose. Any
  // failure on the way leaves port_ at 0, which callers take as the sign to skip. The socket
  // listens but nothing is ever accepted from it.
  Ipv6Holder() : fd_(socket(AF_INET6, SOCK_STREAM, 0)) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin6_port);
  }
  ~Ipv6Holder() { close(fd_); }
  Ipv6Holder(const Ipv6Holder&) = delete;
  Ipv6Holder& operator=(const Ipv6Holder&) = delete;

  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Returns whatever arrived until the version text was seen or five seconds passed, so a failed
// check prints what the server really said.
std::string VersionOver(RawConnection& connection, std::string_view host) {
  if (!connection.Connected()) return "not connected";
  connection.Send(fmt::format("GET /version HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  return connection.Receive(5s, "5.0.39");
}

TEST(ServerBindTest, ServesTheIpv6LoopbackBesideIpv4) {
  // The probe lives only for this if statement, so its port is free again before the server
  // starts.
  if (Ipv6Holder probe; probe.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  web::Server server(TestRoutes().AsHandler(), Ephemeral());
  server.Start();
  ASSERT_TRUE(server.WaitReady(5s));
  RawConnection v4(server.Port());
  EXPECT_THAT(VersionOver(v4, "localhost:8080"), testing::StartsWith("HTTP/1.1 200"));
  // One port number serves both addresses, so the same Port() is used for ::1.
  RawConnection v6(server.Port(), true);
  EXPECT_THAT(VersionOver(v6, "[::1]:8080"), testing::StartsWith("HTTP/1.1 200"));
}

// Another program holds [::1] on the server's port: IPv4 serves all the
// same, and the server names the address it could not have, for the daemon
// to say (a browser that tries [::1] first reaches that program). The
// server itself logs nothing.
TEST(ServerBindTest, AnIpv6LoopbackHeldElsewhereLeavesIpv4ServingAndIsNamed) {
  LogCapture log;
  // Has to live to the end of the test, as the address must stay taken while the server runs.
  Ipv6Holder taken;
  if (taken.Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  web::ServerOptions options;
  options.port = taken.Port();
  web::Server server(TestRoutes().AsHandler(), options);
  server.Start();
  ASSERT_TRUE(server.WaitReady(5s)) << "IPv4 port " << taken.Port() << " taken as well?";
  EXPECT_EQ(server.Port(), taken.Port());
  RawConnection v4(server.Port());
  EXPECT_THAT(VersionOver(v4, "127.0.0.1:8080"), testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(server.Unserved(),
              testing::ElementsAre(testing::StartsWith(
                  fmt::format("listen tcp [::1]:{}: bind: ", taken.Port()))));
  EXPECT_TRUE(log.Lines().empty());

  // Both addresses served: nothing to name.
  web::Server both(TestRoutes().AsHandler(), Ephemeral());
  both.Start();
  ASSERT_TRUE(both.WaitReady(5s));
  EXPECT_THAT(both.Unserved(), testing::IsEmpty());
}

#ifdef _WIN32
// On Windows SO_REUSEADDR would let another socket bind the port beside the
// daemon's and take its requests; the listener holds the port for itself.
// (Wine refuses such a second bind either way: the option is what can be
// shown here.)
TEST(ServerBindTest, AListeningSocketHoldsItsPortForItselfAlone) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    asio::io_context ioc;
    auto acceptor = web::Listen(ioc, host, 0);
    // A machine without this address skips it; any other failure to listen falls through to the
    // assertion.
    if (!acceptor && web::MachineLacksAddress(acceptor.error())) continue;
    ASSERT_TRUE(acceptor) << acceptor.error().Message();
    // Both values start as the opposite of what is expected, so a call that leaves them unwritten
    // cannot pass.
    BOOL exclusive = FALSE;
    BOOL reuse = TRUE;
    int size = sizeof exclusive;
    ASSERT_EQ(getsockopt((*acceptor)->native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
              0);
    // The size is also written by the call, so it is set again for the second one.
    size = sizeof reuse;
    ASSERT_EQ(getsockopt((*acceptor)->native_handle(), SOL_SOCKET, SO_REUSEADDR,
                         reinterpret_cast<char*>(&reuse), &size),
              0);
    EXPECT_TRUE(exclusive);
    EXPECT_FALSE(reuse);
  }
}
#endif

TEST(ServerBindTest, StopEndsListenAndServe) {
  web::Server server(TestRoutes().AsHandler(), Ephemeral());
  // Starts out as a failure, so only a real successful return from ListenAndServe can pass the
  // check after the join.
  tolvane::Status result = tolvane::Fail("not returned");
  std::thread serving([&] { result = server.ListenAndServe(); });
  ASSERT_TRUE(server.WaitReady(5s));
  server.Stop();
  serving.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();

  // Stopping before serving has begun also ends it at once.
  web::Server early(TestRoutes().AsHandler(), Ephemeral());
  early.Stop();
  // The early stop is remembered, and the call reports a failure, where a server stopped while
  // serving reports success.
  EXPECT_FALSE(early.ListenAndServe().has_value());
}

TEST_F(ServerTest, PathIsDecodedAndABrokenEscapeIsRefused) {
  RawConnection decoded(server_->Port());
  // %32 is the digit 2, so the route sees the id 42. Waiting for the body "b||-" ensures that the
  // header before it has arrived too.
  decoded.Send("POST /echo/4%32 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nb");
  EXPECT_THAT(decoded.Receive(5s, "b||-"), HasSubstr("X-Id: 42"));

  RawConnection broken(server_->Port());
  broken.Send("GET /ver%zzsion HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The status line is enough here: %zz is no escape, and the request is refused without reaching
  // a route.
  EXPECT_THAT(broken.Receive(5s, "\r\n"), testing::StartsWith("HTTP/1.1 400"));
}

TEST_F(ServerTest, KeptAliveConnectionAnswersItsRequestsInTurn) {
  RawConnection raw(server_->Port());
  // Two requests in one write, then a third after the answers.
  raw.Send(std::string(kVersionRequest) +
           "POST /echo/7 HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Length: 5\r\n\r\nhello");
  // The text waited for ends the second answer, so both answers are in hand when their order is
  // compared.
  std::string both = raw.Receive(5s, "hello||-");
  size_t version = both.find("{\"version\":\"5.0.39\"}");
  size_t echo = both.find("hello||-");
  ASSERT_NE(version, std::string::npos) << both;
  ASSERT_NE(echo, std::string::npos) << both;
  EXPECT_LT(version, echo);
  // Sent on the same connection, which therefore must still be open after two answers.
  raw.Send(kVersionRequest);
  EXPECT_THAT(raw.Receive(5s, "5.0.39"), HasSubstr("HTTP/1.1 200 OK"));
}

TEST_F(ServerTest, StatusesWithoutBodyOrThatHttpCannotCarry) {
  struct Case {
    const char* code;
    int status;
    const char* body;
  };
  // The route sets a body for every code, but 204 and 304 may not carry one. 99 and 1000 are not
  // three-digit codes, so the client gets a 500 with an empty body instead.
  const Case cases[] = {
      {"204", 204, ""}, {"304", 304, ""}, {"404", 404, "body"},
      {"99", 500, ""},  {"1000", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A client per case, so that no case depends on the connection the one before left behind.
    httplib::Client fresh("127.0.0.1", server_->Port());
    fresh.set_read_timeout(5, 0);
    auto res = fresh.Get(std::string("/status/") + c.code);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  auto after = client_->Get("/version");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << "the server goes on";
}

TEST_F(ServerTest, HandlerHeaderCannotSplitTheAnswer) {
  auto res = client_->Get("/split");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  // The header with the line break is dropped whole, not cut at the break, and the rest of the
  // answer still goes out.
  EXPECT_FALSE(res->has_header("X-Split"));
}

// Sends one byte of `request` to each connection in turn, every `pace`,
// until stopped or a connection has sent all of it.
class Dripper {
 public:
  // The connections are only pointed to and must outlive this object. Each round sends the same
  // byte to every connection, so Sent() counts bytes per connection, not in total. The result of
  // Send is not looked at: the count goes on after the server has hung up.
  Dripper(std::vector<RawConnection*> connections, std::string request,
          std::chrono::milliseconds pace)
      : thread_([this, connections, request, pace] {
          for (size_t i = 0; i < request.size() && !stop_; ++i) {
            for (RawConnection* c : connections) c->Send(request.substr(i, 1));
            sent_ = i + 1;
            std::this_thread::sleep_for(pace);
          }
        }) {}
  ~Dripper() {
    // Set before the join, or the destructor would wait for the whole request. The thread looks at
    // it once per byte, so the wait is about one pace.
    stop_ = true;
    thread_.join();
  }
  size_t Sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  // Declared last, so that the flag and the counter exist before the thread that uses them starts.
  std::thread thread_;
};

TEST(ServerSlowClientTest, IdleAndDrippingConnectionsDoNotHoldUpARequest) {
  // The daemon's own deadlines: none of them runs out during the test.
  web::Server server(TestRoutes().AsHandler(), Ephemeral());
  server.Start();
  ASSERT_TRUE(server.WaitReady(5s));

  // Kept in a vector so that all 50 stay open while the requests further down are made.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.Port()));
    ASSERT_TRUE(idle.back()->Connected());
    if (i % 2 == 1) {
      // Half of them made a request and stay open for the next one.
      idle.back()->Send(kVersionRequest);
      ASSERT_THAT(idle.back()->Receive(5s, "5.0.39"), HasSubstr("200 OK"));
    }
  }
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<RawConnection*> dripping;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.Port()));
    dripping.push_back(slow.back().get());
  }
  // Declared after the connections, so its thread is joined before they are destroyed. Sending 47
  // bytes at 50 ms apiece takes at least 2.3 seconds, which leaves about two seconds for the
  // requests below once four bytes are out.
  Dripper dripper(dripping, kVersionRequest, 50ms);
  while (dripper.Sent() < 4) std::this_thread::sleep_for(10ms);

  httplib::Client client("127.0.0.1", server.Port());
  client.set_connection_timeout(1s);
  // The limits are kept short: a server that handled one connection at a time would still be
  // waiting for a slow head when they run out.
  client.set_read_timeout(1s);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/version", {{"Host", "localhost:8080"}});
    ASSERT_TRUE(res) << "no answer within a second: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // If the heads were complete by now, the requests would not have been made beside unfinished
  // ones.
  EXPECT_LT(dripper.Sent(), std::string_view(kVersionRequest).size()) << "still dripping";
}

TEST(ServerSlowClientTest, SlowHeadsAndIdleConnectionsAreCutOff) {
  web::ServerOptions options = Ephemeral();
  // Short limits keep the test quick, while the five seconds allowed for each hang-up leave room
  // for a busy machine.
  options.head_timeout = 300ms;
  options.idle_timeout = 300ms;
  web::Server server(TestRoutes().AsHandler(), options);
  server.Start();
  ASSERT_TRUE(server.WaitReady(5s));

  RawConnection silent(server.Port());
  EXPECT_TRUE(silent.ClosedWithin(5s)) << "a connection that never sends a head";

  RawConnection slow(server.Port());
  {
    // A byte every 50 ms never leaves a gap of 300 ms, so the limit must run from the start of the
    // head and not anew from each byte. It expires after about six of the 47 bytes.
    Dripper dripper({&slow}, kVersionRequest, 50ms);
    EXPECT_TRUE(slow.ClosedWithin(5s)) << "a head sent a byte at a time";
    EXPECT_LT(dripper.Sent(), std::string_view(kVersionRequest).size());
  }

  // Requests that keep coming are served past the deadlines; the
  // connection closes once they stop.
  RawConnection busy(server.Port());
  // Six requests with pauses of 100 ms last some 600 ms, twice the limits, but no single pause
  // reaches 300 ms.
  for (int i = 0; i < 6; ++i) {
    busy.Send(kVersionRequest);
    ASSERT_THAT(busy.Receive(5s, "5.0.39"), HasSubstr("200 OK")) << "request " << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(busy.ClosedWithin(5s)) << "an idle kept-alive connection";
}

TEST(ServerBindTest, RequestsBeyondTheLimitsAreRefusedUnread) {
  web::ServerOptions small = Ephemeral();
  small.max_body_bytes = 1024;
  small.max_header_bytes = 2048;
  web::Server server(TestRoutes().AsHandler(), small);
  server.Start();
  ASSERT_TRUE(server.WaitReady(5s));
  // Ends without the blank line, so each case can add headers of its own before closing the head.
  const std::string post = "POST /echo/1 HTTP/1.1\r\nHost: localhost\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The chunked body announces no total, so it must be counted as it arrives: its chunk size 800
  // is hexadecimal, 2048 bytes, against a limit of 1024. A body of exactly 1024 bytes still
  // passes. The long head, with 4096 bytes of padding, exceeds the limit of 2048.
  const Case cases[] = {
      {"long body", post + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'), "HTTP/1.1 413"},
      {"long chunked body",
       post + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      // Refused on its announced length: the body is never asked for.
      {"long body announced with Expect",
       post + "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
      {"long head",
       "GET /version HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(4096, 'p') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"body within the limit", post + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'y'),
       "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, so a refusal cannot affect the next one.
    RawConnection raw(server.Port());
    raw.Send(c.request);
    EXPECT_THAT(raw.Receive(5s, "\r\n"), testing::StartsWith(c.status_line));
  }

  // A client that waits for leave to send its body gets it.
  RawConnection asking(server.Port());
  asking.Send(post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Reads up to the blank line that ends the interim answer, so the next Receive begins with the
  // final status line.
  EXPECT_THAT(asking.Receive(5s, "\r\n\r\n"), testing::StartsWith("HTTP/1.1 100 Continue"));
  asking.Send("hello");
  EXPECT_THAT(asking.Receive(5s, "hello||-"), testing::StartsWith("HTTP/1.1 200"));

  // The daemon's own limit leaves the API's bodies in and keeps large ones out.
  web::Server defaults(TestRoutes().AsHandler(), Ephemeral());
  defaults.Start();
  ASSERT_TRUE(defaults.WaitReady(5s));
  httplib::Client client("127.0.0.1", defaults.Port());
  auto api_sized = client.Post("/echo/1", std::string(900, 'j'), "application/json");
  ASSERT_TRUE(api_sized);
  EXPECT_EQ(api_sized->status, 200);
  // 1 << 20 is 1048576 bytes. The default limit thus lies somewhere from 900 bytes up to just
  // below that.
  auto large = client.Post("/echo/1", std::string(1 << 20, 'j'), "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
}

TEST(ErrorReportingMiddlewareTest, FailingRouteIsReportedAndAnsweredEmpty) {
  testing_support::FakeCollector collector;
  report::Options options;
  options.dsn = collector.Dsn();
  options.release = "5.0.39";
  // Reporting has to point at the fake collector before the route throws.
  ASSERT_TRUE(report::Init(options).has_value());

  web::Handler guarded = web::WithErrorReporting([](const web::Request&) -> web::Response {
    throw std::logic_error("bad route");
  });
  web::Response response = guarded(web::Request{});
  // The wrapper swallows the exception and returns an untouched response, whose status is 200. A
  // throwing route without the wrapper gets a 500 from the server, as tested above.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");

  // The report may arrive after the response is back, hence the wait.
  auto received = collector.WaitFor(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  auto value = testing_support::ParseEnvelope(received[0].body).event["exception"]["values"][0];
  // The type is reported under its readable C++ name, with the exception's text as the value.
  EXPECT_EQ(value["type"], "std::logic_error");
  EXPECT_EQ(value["value"], "bad route");
  // Empty options carry no collector address, so later tests do not report to this one after it is
  // gone.
  ASSERT_TRUE(report::Init({}).has_value());
}

}  // namespace
