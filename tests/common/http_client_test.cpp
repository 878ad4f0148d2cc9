/*
 * Runs net::Send against servers on the loopback interface and checks both what the caller gets
 * back and what went over the wire. Most tests use a small socket server that takes one connection
 * on its own thread, replies with fixed bytes and keeps the request text for comparison. The last
 * two use the HTTP fakes, one for TLS and one for a reply that never comes. Left at its default,
 * the list of allowed protocols refuses plain http, so the tests that need http set it.
 */
#include "common/http_client.h"

#include <boost/asio.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/request_head.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback server that reads one request (head and, when announced, its
// body) and answers it with canned bytes, keeping what it read.
class OneShotServer {
 public:
  // Port 0 lets the system pick a free one. The socket listens before the thread starts, so a
  // client that connects before accept runs is queued instead of refused.
  explicit OneShotServer(std::string answer, std::chrono::milliseconds delay = 0ms)
      : answer_(std::move(answer)) {
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener_.listen(1);
    port_ = listener_.local_endpoint().port();
    thread_ = std::thread([this, delay] { Serve(delay); });
  }
  ~OneShotServer() {
    // Wakes the accept of a server that got no request.
    boost::system::error_code ec;
    { tcp::socket(io_).connect(listener_.local_endpoint(), ec); }
    // Serve uses the listener, so the close must wait for the join. A server with a delay holds up
    // its destructor for that time too.
    thread_.join();
    listener_.close(ec);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Call this after the request was sent, because the join waits until Serve is done; only then
  // can received_ be read without a race. The empty thread put in its place leaves the destructor
  // something to join, as joining the same std::thread twice throws.
  std::string Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void Serve(std::chrono::milliseconds delay) {
    boost::system::error_code ec;
    tcp::socket peer(io_);
    listener_.accept(peer, ec);
    if (ec) return;
    char buffer[4096];
    while (true) {
      size_t head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string body = received_.substr(head_end + 4);
        // find gives npos, the largest size_t, for a missing header. That makes chunked false here
        // and length_at > head_end true below, which means that there is no body to wait for.
        bool chunked = received_.find("Transfer-Encoding: chunked") < head_end;
        size_t length_at = received_.find("Content-Length: ");
        // A chunked body is complete once its zero chunk is in. Otherwise the number starts 16
        // characters on, the length of "Content-Length: ", and stoul stops at the line end.
        if (chunked ? body.find("0\r\n\r\n") != std::string::npos
                    : length_at > head_end ||
                          body.size() >= std::stoul(received_.substr(length_at + 16))) {
          break;
        }
      }
      size_t n = peer.read_some(asio::buffer(buffer), ec);
      // A peer that closes early ends the reading, but the answer is still tried; an error there
      // is ignored because the client may be gone.
      if (ec || n == 0) break;
      received_.append(buffer, n);
    }
    std::this_thread::sleep_for(delay);
    asio::write(peer, asio::buffer(answer_), ec);
    peer.close(ec);
  }

  std::string answer_;
  std::string received_;
  asio::io_context io_;
  tcp::acceptor listener_{io_};
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, SendsExactlyTheGivenHeadersAndAChunkedBody) {
  OneShotServer server("HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Length: 2\r\n\r\nok");
  net::HttpRequest request;
  request.method = "POST";
  request.url = server.Url("/api/v3/computer");
  request.headers = {{"User-Agent", "TolvaneApp/1"}, {"Authorization", "Token t"},
                     {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  request.chunked = true;
  request.protocols = "http,https";
  auto response = net::Send(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->Status(), "201 Created");
  EXPECT_EQ(response->Header("x-one"), "1");
  EXPECT_EQ(response->body, "ok");

  std::string sent = testing_support::ComparableRequest(server.Received());
  std::string head = sent.substr(0, sent.find("\r\n\r\n"));
  std::string port = request.url.substr(17, request.url.find('/', 17) - 17);
  EXPECT_EQ(head, "POST /api/v3/computer HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                      "\r\nUser-Agent: TolvaneApp/1\r\nAuthorization: Token t\r\n"
                      "Content-Type: application/json\r\n" +
                      testing_support::MarkedChunkedFraming(7));
  // The body {"a":1} is 7 bytes, hence the chunk size 7. Where the client does not send chunked
  // bodies, the same bytes must arrive bare.
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4),
            net::SendsChunkedBodies() ? "7\r\n{\"a\":1}\r\n0\r\n\r\n" : R"({"a":1})");
}

TEST(HttpClientTest, StatusTextFallsBackToTheStandardPhrase) {
  // The status line has no reason phrase, so the text after 404 must come from the client.
  OneShotServer server("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n");
  net::HttpRequest request;
  request.url = server.Url("/x");
  request.protocols = "http,https";
  auto response = net::Send(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->Status(), "404 Not Found");
}

TEST(HttpClientTest, RefusesSchemesThatAreNotAllowed) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  net::HttpRequest request;
  request.url = server.Url("/x");  // plain http, but only https allowed
  auto response = net::Send(request);
  ASSERT_FALSE(response);
  // Unblock the server's accept.
  request.protocols = "http,https";
  (void)net::Send(request);
}

TEST(HttpClientTest, RedirectIsAnsweredAsItIsUnlessFollowingIsAsked) {
  OneShotServer target("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  OneShotServer server("HTTP/1.1 302 Found\r\nLocation: " + target.Url("/y") +
                       "\r\nContent-Length: 0\r\n\r\n");
  net::HttpRequest request;
  request.url = server.Url("/x");
  request.protocols = "http,https";
  request.max_redirects = 0;
  auto response = net::Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  // As the redirect was not followed, target's thread is still waiting in accept; this request
  // lets it finish.
  request.url = target.Url("/y");
  (void)net::Send(request);
}

TEST(HttpClientTest, BodyOverItsLimitAndSilentPeerFail) {
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    net::HttpRequest request;
    request.url = server.Url("/big");
    request.protocols = "http,https";
    // Ten bytes are announced against a limit of 4, and Send must fail rather than return the
    // first four.
    request.max_body_bytes = 4;
    auto response = net::Send(request);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().Message().find("larger than 4 bytes"), std::string::npos);
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1500ms);
    net::HttpRequest request;
    request.url = server.Url("/slow");
    request.protocols = "http,https";
    request.timeout = 300ms;
    // The server stays silent for 1500 ms, so a return within 1200 ms shows that the 300 ms
    // timeout ended the call. The wait in the server's destructor falls outside the measured time.
    auto started = std::chrono::steady_clock::now();
    auto response = net::Send(request);
    EXPECT_FALSE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
  }
}

TEST(HttpClientTest, StreamsTheBodyToASinkWithProgress) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
  net::HttpRequest request;
  request.url = server.Url("/file");
  request.protocols = "http,https";
  std::string sunk;
  // Starting at -1 tells a callback that never ran from one that reported zero.
  int64_t last_total = -1, last_received = -1;
  request.on_data = [&](std::string_view d) {
    sunk.append(d);
    return true;
  };
  request.on_progress = [&](int64_t total, int64_t received) {
    last_total = total;
    last_received = received;
  };
  auto response = net::Send(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(sunk, "abcdef");
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(last_total, 6);
  EXPECT_EQ(last_received, 6);
}

TEST(HttpClientTest, TheHeadOfTheFinalAnswerComesBeforeItsBody) {
  OneShotServer target(
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Kind: installer\r\n\r\nabcdef");
  OneShotServer server("HTTP/1.1 302 Found\r\nLocation: " + target.Url("/file") +
                       "\r\nContent-Length: 5\r\n\r\nmoved");
  net::HttpRequest request;
  request.url = server.Url("/latest");
  request.protocols = "http,https";
  request.max_redirects = 1;
  // Heads and body pieces go into one list so that their order is checked. A redirect that was
  // passed on would show up in it as "302 ?" or "moved".
  std::vector<std::string> events;
  request.on_head = [&](const net::HttpResponse& head) {
    events.push_back(std::to_string(head.status) + " " + head.Header("X-Kind").value_or("?"));
    return true;
  };
  request.on_data = [&](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  auto response = net::Send(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(events, (std::vector<std::string>{"200 installer", "abcdef"}));
}

TEST(HttpClientTest, RefusingTheHeadEndsWithoutBodyOrError) {
  const std::pair<const char*, int> answers[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204},
  };
  for (const auto& [answer, status] : answers) {
    OneShotServer server(answer);
    net::HttpRequest request;
    request.url = server.Url("/file");
    request.protocols = "http,https";
    int heads = 0;
    bool data = false;
    // Returning false declines the body, yet Send still succeeds and keeps the status, so a caller
    // can tell a refusal from a failed transfer.
    request.on_head = [&](const net::HttpResponse&) {
      ++heads;
      return false;
    };
    request.on_data = [&](std::string_view) {
      data = true;
      return true;
    };
    auto response = net::Send(request);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(heads, 1) << answer;
    EXPECT_FALSE(data) << answer;
    EXPECT_EQ(response->body, "") << answer;
    EXPECT_EQ(response->status, status) << answer;
  }
}

}  // namespace

#include "tests/fakes/http/fake_server.h"
#include "tests/fakes/http/test_authority.h"

namespace {

TEST(HttpClientTest, VerifiesTheServerCertificateAgainstTheTrustedAuthority) {
  // This is set outside the request and so outlasts it, which is why the test sets it again at its
  // end.
  net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file);
  fakes::FakeServer trusted(fakes::FakeServer::Options::Tls());
  trusted.On("GET", "/ok", fakes::CannedReply::Json(R"({"a":1})"));
  fakes::FakeServer stranger(fakes::FakeServer::Options::Tls(
      fakes::TestAuthority::Stranger().server_cert_file, fakes::TestAuthority::Stranger().server_key_file));
  stranger.On("GET", "/ok", fakes::CannedReply::Json("{}"));

  net::HttpRequest request;
  request.url = trusted.Origin() + "/ok?x=1";
  request.headers = {{"Accept", "application/json"}};
  auto response = net::Send(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->body, R"({"a":1})");
  auto seen = trusted.Requests("GET", "/ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].Header("accept"), "application/json");

  request.url = stranger.Origin() + "/ok";
  EXPECT_FALSE(net::Send(request));
  // The empty list shows that the client gave up before the server had a request, not after
  // reading its reply.
  EXPECT_TRUE(stranger.Requests().empty());
  net::SetExtraCaFile("");
}

TEST(HttpClientTest, AServerThatNeverAnswersFailsWithinTheTimeout) {
  fakes::FakeServer server;
  server.On("GET", "/hang", fakes::CannedReply::Hang());
  net::HttpRequest request;
  request.url = server.Origin() + "/hang";
  request.protocols = "http,https";
  request.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(net::Send(request));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
