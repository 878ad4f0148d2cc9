// The HTTPS client and the service websocket against the fake service as a
// program of its own, over TLS with its test authority: the same checks for
// the Linux transports (libcurl, Beast) and the Windows ones (WinHTTP,
// Schannel), which run under Wine and reach the Linux fake on loopback.
// Run through with_fake_service, which starts the fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "daemon/service/websocket_connection.h"
#include "tests/fakes/service/fake_service_control.h"
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

#include "tests/fakes/proxy/fake_proxy.h"
#include "tests/support/child.h"
#endif

namespace {

using namespace std::chrono_literals;
using fakes::FakeServiceControl;
using Json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Limits that a working transport keeps by far; only a broken one, which
// would wait for ever, meets them.
constexpr auto kWait = 10s;

// The two controls are shared by the whole suite, and the fakes keep their logs from test to test.
// Tests therefore take a count first and compare with it later. The stranger must not have seen a
// request or handshake from any test, since its logs are expected to be empty.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = FakeServiceControl::FromEnvironment("TOLVANE_FAKE_SERVICE_CONTROL").release();
    stranger_ = FakeServiceControl::FromEnvironment("TOLVANE_FAKE_STRANGER_CONTROL").release();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete stranger_;
  }

  // Applies to the whole process, not to one request, so it is set before each test and replaced
  // afterwards. Websocket dials get the file through their options instead.
  void SetUp() override { net::SetExtraCaFile(service_->CaFile()); }
  void TearDown() override { net::SetExtraCaFile(""); }

  // The requests the fake service received so far.
  static Json Requests(FakeServiceControl& fake) { return Json::parse(fake.Command("requests")); }
  // Needs a request that has arrived, since back on an empty array is undefined.
  static Json LastRequest() { return Requests(*service_).back(); }

  static service::WebsocketDialOptions Dial(const FakeServiceControl& fake) {
    service::WebsocketDialOptions options;
    options.url = fake.WebsocketOrigin();
    options.path = "/api/v3/ws";
    // This is the service's authority even when the stranger is dialled, which is why the
    // stranger's certificate fails.
    options.extra_ca_file = service_->CaFile();
    options.handshake_timeout = kWait;
    return options;
  }

  // Marks the test as failed but cannot end it, as ASSERT macros need a function that returns
  // void. Callers must check the pointer before they use it.
  static std::unique_ptr<service::WebsocketConnection> Open(
      const service::WebsocketDialOptions& options) {
    auto connection = service::WebsocketConnection::Dial(options, {});
    if (!connection) ADD_FAILURE() << connection.error().Message();
    return connection ? std::move(*connection) : nullptr;
  }

  static FakeServiceControl* service_;
  static FakeServiceControl* stranger_;
};

FakeServiceControl* TransportTest::service_ = nullptr;
FakeServiceControl* TransportTest::stranger_ = nullptr;

// ---- HTTPS ----

TEST_F(TransportTest, AGoodRequestCarriesExactlyTheGivenHeaders) {
  // libcurl, for one, adds an Accept header by default. Such an extra would show up in names below
  // and fail the comparison, which also fixes the order of the headers.
  net::HttpRequest request;
  request.url = service_->Origin() + "/api/v3/country?x=1";
  request.headers = {{"User-Agent", "TolvaneApp/5.0.39"}, {"X-App-Version", "5.0.39"}};
  auto reply = net::Send(request);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Status(), "200 OK");
  EXPECT_EQ(reply->Header("content-type"), "application/json");
  EXPECT_EQ(reply->body, R"({"country":"DE"})");

  Json seen = LastRequest();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["target"], "/api/v3/country?x=1");
  // The given headers in their order; of the transport's own, only those
  // that the connection itself needs.
  std::vector<std::string> names;
  for (const auto& header : seen["headers"]) {
    std::string name = header[0];
    if (name == "Host" || name == "Connection") continue;
    names.push_back(name + ": " + header[1].get<std::string>());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"User-Agent: TolvaneApp/5.0.39", "X-App-Version: 5.0.39"}));
}

TEST_F(TransportTest, ABodyGoesChunkedOrWithItsLength) {
  for (bool chunked : {true, false}) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = service_->Origin() + "/api/v3/computer";
    request.headers = {{"Authorization", "Token fake-service-token"},
                       {"Content-Type", "application/json"}};
    request.body = R"({"system_uuid":"u-1"})";
    request.chunked = chunked;
    auto reply = net::Send(request);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 201) << reply->body;
    Json seen = LastRequest();
    EXPECT_EQ(seen["body"], R"({"system_uuid":"u-1"})");
    // Under Wine a body marked chunked goes with its length instead.
    EXPECT_EQ(seen["chunked"], chunked && net::SendsChunkedBodies());
  }
}

TEST_F(TransportTest, AWrongCertificateIsRefusedBeforeAnyRequest) {
  net::HttpRequest request;
  request.url = stranger_->Origin() + "/api/v3/country";
  auto reply = net::Send(request);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Message(), StartsWith("GET " + request.url + ": "));
  // The log stays empty, so nothing of the request was handed to a server whose certificate had
  // not passed.
  EXPECT_EQ(Requests(*stranger_), Json::array());

  // The test authority is trusted only as the extra one.
  net::SetExtraCaFile("");
  request.url = service_->Origin() + "/api/v3/country";
  EXPECT_FALSE(net::Send(request));
}

TEST_F(TransportTest, PlainHttpIsRefusedWhereOnlyHttpsIsAllowed) {
  net::HttpRequest request;
  // The address is from a range reserved for documentation. The exact message below shows that the
  // scheme stopped the request, not a failed connection.
  request.url = "http://192.0.2.1:9/api/v3/country";
  auto reply = net::Send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(),
            "GET http://192.0.2.1:9/api/v3/country: the scheme http is not allowed");
}

TEST_F(TransportTest, ASilentServerFailsWithinTheTimeout) {
  ASSERT_EQ(service_->Command("hang /silent"), "ok");
  net::HttpRequest request;
  request.url = service_->Origin() + "/silent";
  // The time checked below is kWait and not 300 ms, which leaves room for a slow machine and still
  // tells a timeout from an endless wait.
  request.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto reply = net::Send(request);
  EXPECT_FALSE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
}

TEST_F(TransportTest, AReplyOverItsLimitFails) {
  net::HttpRequest request;
  request.url = service_->Origin() + "/api/v3/country";
  // The body is 16 bytes long, so 4 is too small, while the 16 set further down is just enough: a
  // body as long as the limit passes.
  request.max_body_bytes = 4;
  auto reply = net::Send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "GET " + request.url + ": body larger than 4 bytes");

  // The same through a sink, which sees no more than the limit.
  std::string sunk;
  request.on_data = [&](std::string_view data) {
    sunk.append(data);
    return true;
  };
  request.max_body_bytes = 16;
  reply = net::Send(request);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(sunk, R"({"country":"DE"})");
  EXPECT_EQ(reply->body, "");
}

TEST_F(TransportTest, RedirectsAreFollowedOverHttpsOnlyAndAsFarAsAllowed) {
  std::string country = service_->Origin() + "/api/v3/country";
  // The first answers with a full address, /moved-here with a path alone that must be resolved
  // against the origin, and /moved-twice leads through /moved, so it takes two hops.
  ASSERT_EQ(service_->Command("redirect /moved " + country), "ok");
  ASSERT_EQ(service_->Command("redirect /moved-here /api/v3/country"), "ok");
  ASSERT_EQ(service_->Command("redirect /moved-twice /moved"), "ok");
  // Cuts off the five letters of https and puts http in front, which keeps host and port and
  // changes the scheme alone.
  std::string plain = "http" + service_->Origin().substr(5) + "/api/v3/country";
  ASSERT_EQ(service_->Command("redirect /moved-to-http " + plain), "ok");

  struct Case {
    const char* path;
    int max_redirects;
    int status;  // 0: fails
  };
  // With no redirects allowed, the 302 itself is the answer and the caller gets it. With one
  // allowed and two needed, the call fails instead of returning the second 302. The last row has
  // hops to spare and fails for its scheme.
  const Case cases[] = {
      {"/moved", 1, 200}, {"/moved-here", 1, 200}, {"/moved-twice", 2, 200},
      {"/moved", 0, 302}, {"/moved-twice", 1, 0},  {"/moved-to-http", 5, 0},
  };
  for (const Case& c : cases) {
    net::HttpRequest request;
    request.url = service_->Origin() + c.path;
    request.max_redirects = c.max_redirects;
    std::vector<int> heads;
    request.on_head = [&](const net::HttpResponse& head) {
      heads.push_back(head.status);
      return true;
    };
    auto reply = net::Send(request);
    if (c.status == 0) {
      EXPECT_FALSE(reply) << c.path << " " << c.max_redirects;
      continue;
    }
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << c.path << " " << c.max_redirects;
    // Only the final answer's head reaches the caller.
    EXPECT_EQ(heads, std::vector<int>{c.status}) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, R"({"country":"DE"})") << c.path;
    }
  }
}

// ---- Websocket ----

TEST_F(TransportTest, TheWebsocketOpensWithTheGivenHeadersAndCarriesMessages) {
  // Handshakes of earlier tests stay in the log, so the new one is the entry after this count.
  size_t before = Json::parse(service_->Command("handshakes")).size();
  auto options = Dial(*service_);
  options.headers = {{"User-Agent", "TolvaneApp/5.0.0"},
                     {"X-App-Version", "5.0.0"},
                     {"Authorization", "Token tok-1"},
                     {"X-App-Computer-ID", "4711"}};
  auto connection = Open(options);
  ASSERT_TRUE(connection);
  Json handshakes = Json::parse(service_->Command("handshakes"));
  ASSERT_EQ(handshakes.size(), before + 1);
  Json handshake = handshakes.back();
  EXPECT_EQ(handshake["target"], "/api/v3/ws");
  EXPECT_EQ(handshake["status"], 101);
  for (const auto& [name, value] : options.headers) {
    // Counted so that a header that is missing or sent twice fails. Names are compared with their
    // case.
    int found = 0;
    for (const auto& header : handshake["headers"]) {
      if (header[0] == name) {
        EXPECT_EQ(header[1], value) << name;
        ++found;
      }
    }
    EXPECT_EQ(found, 1) << name;
  }

  ASSERT_TRUE(connection->WriteText(R"({"state":"<reply>"})"));
  EXPECT_EQ(service_->NextMessage(kWait), R"({"state":"<reply>"})");
  service_->SendLine(R"({"command":"browser.pauseMining"})");
  // The fake takes the word binary as an order to send the rest as a binary message, so just the
  // two bytes after it arrive.
  service_->SendLine("binary \x01\x02");
  auto text = connection->Read();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->kind, service::MessageKind::kText);
  EXPECT_EQ(text->data, R"({"command":"browser.pauseMining"})");
  auto binary = connection->Read();
  ASSERT_TRUE(binary) << binary.error().Message();
  EXPECT_EQ(binary->kind, service::MessageKind::kBinary);
  EXPECT_EQ(binary->data, "\x01\x02");
}

TEST_F(TransportTest, TheWebsocketRefusesAWrongCertificateAndAPlainRemoteAddress) {
  auto options = Dial(*stranger_);
  auto refused = service::WebsocketConnection::Dial(options, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("failed to open websocket: TLS handshake: "));
  EXPECT_EQ(Json::parse(stranger_->Command("handshakes")), Json::array());

  // Plain ws is accepted to a loopback host alone. The message below names that rule, not a failed
  // connection.
  options.url = "ws://192.0.2.1:9";
  refused = service::WebsocketConnection::Dial(options, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "websocket address ws://192.0.2.1:9 is neither wss nor ws to a loopback host");
}

TEST_F(TransportTest, AnUnansweredUpgradeFailsWithinTheHandshakeTimeout) {
  ASSERT_EQ(service_->Command("hang /api/v3/ws"), "ok");
  auto options = Dial(*service_);
  // Dials the HTTPS origin, with https cut off and wss put in its place, instead of the websocket
  // origin that Dial fills in.
  options.url = "wss" + service_->Origin().substr(5);
  options.handshake_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto refused = service::WebsocketConnection::Dial(options, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("failed to open websocket: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
}

TEST_F(TransportTest, AMessageOverTheReadLimitEndsTheReading) {
  auto connection = Open(Dial(*service_));
  ASSERT_TRUE(connection);
  // A message of 32768 bytes is still allowed and one byte more ends the reading. The first is
  // read before the second is sent, so the failure belongs to the longer one.
  service_->SendLine(std::string(32768, 'a'));
  auto at_limit = connection->Read();
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->data.size(), 32768u);
  service_->SendLine(std::string(32769, 'b'));
  auto over = connection->Read();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "failed to read message: message longer than 32768 bytes");
}

TEST_F(TransportTest, AnsweredPingsKeepTheConnection) {
  size_t pings = std::stoul(service_->Command("pings"));
  auto connection = Open(Dial(*service_));
  ASSERT_TRUE(connection);
  connection->StartPinger(20ms, kWait);
  // Pongs are taken while a read waits, as the daemon always has one.
  std::thread reader([&] { (void)connection->Read(); });
  // An ASSERT that left the test here would destroy a thread that is still joinable, which
  // terminates the program. Waiting for three more pings shows that the pinger goes on after the
  // first.
  EXPECT_EQ(service_->Command("wait pings " + std::to_string(pings + 3)), "ok");
  // Gives the waiting Read a message to return with; without it, join would block.
  service_->SendLine("still open");
  reader.join();
}

TEST_F(TransportTest, AnUnansweredPingClosesWith1011) {
  size_t closes = Json::parse(service_->Command("closes")).size();
  // The service still completes the handshake but then reads nothing, so pings get no pong.
  ASSERT_EQ(service_->Command("stop-reading"), "ok");
  auto options = Dial(*service_);
  options.handshake_timeout = 500ms;
  auto connection = Open(options);
  ASSERT_TRUE(connection);
  connection->StartPinger(20ms, 100ms);
  // No message is coming. Read blocks until the pinger gives up on a pong after 100 ms, and then
  // returns the pinger's error.
  auto read = connection->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "failed to ping: no pong within the time limit");
  // The service can take in the close frame only once it reads again. Resuming also restores it
  // for the tests that follow.
  ASSERT_EQ(service_->Command("resume-reading"), "ok");
  ASSERT_EQ(service_->Command("wait closes " + std::to_string(closes + 1)), "ok");
  Json close = Json::parse(service_->Command("closes")).back();
  // 1011 is the websocket code for an unexpected condition that ended the connection; the reason
  // repeats the text that Read returned.
  EXPECT_EQ(close[0], 1011);
  EXPECT_EQ(close[1], "failed to ping: no pong within the time limit");
}

TEST_F(TransportTest, AbortEndsAPendingReadFromAnotherThreadAndEverythingAfter) {
  auto connection = Open(Dial(*service_));
  ASSERT_TRUE(connection);
  std::atomic<bool> reading{false};
  tolvane::Result<service::WebsocketMessage> read = tolvane::Fail("not read");
  std::thread reader([&] {
    // Set just before Read is entered, so Abort may come while Read waits or shortly before it
    // starts. Both must end in an error.
    reading = true;
    read = connection->Read();
  });
  while (!reading) std::this_thread::yield();
  connection->Abort();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_FALSE(connection->WriteText("late"));
  EXPECT_FALSE(connection->Read());
}

TEST_F(TransportTest, AStopRequestedBeforeTheDialEndsItAtOnce) {
  std::stop_source stop;
  // The token is already stopped when Dial gets it, so the result does not depend on timing. The
  // error must say cancelled rather than name a network failure.
  stop.request_stop();
  auto dialed = service::WebsocketConnection::Dial(Dial(*service_), stop.get_token());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "failed to open websocket: cancelled");
}

TEST_F(TransportTest, AConnectionTheServiceDropsEndsTheReading) {
  auto connection = Open(Dial(*service_));
  ASSERT_TRUE(connection);
  // The client can finish its dial before the service counts the connection as open. A drop sent
  // too early could miss it, and Read would then wait for ever.
  ASSERT_EQ(service_->Command("wait open 1"), "ok");
  ASSERT_EQ(service_->Command("drop"), "ok");
  EXPECT_FALSE(connection->Read());
}

#ifdef _WIN32
// ---- Through the system's proxy ----

// The dial and the messages of a program started with the system's proxy
// set (TOLVANE_PROXIED_URL and TOLVANE_PROXIED_CA_FILE name the service).
TEST(ProxiedTransportTest, DISABLED_TheWebsocketCarriesMessagesThroughTheProxy) {
  // The DISABLED_ prefix keeps this test out of ordinary runs; the next one starts it in a child
  // program with the flag for disabled tests. It has no fixture and learns of the service from the
  // environment alone.
  const char* url = std::getenv("TOLVANE_PROXIED_URL");
  const char* ca_file = std::getenv("TOLVANE_PROXIED_CA_FILE");
  ASSERT_TRUE(url != nullptr && ca_file != nullptr);
  service::WebsocketDialOptions options;
  options.url = url;
  options.path = "/api/v3/ws";
  options.extra_ca_file = ca_file;
  options.handshake_timeout = 60s;
  auto connection = service::WebsocketConnection::Dial(options, {});
  ASSERT_TRUE(connection) << connection.error().Message();
  ASSERT_TRUE((*connection)->WriteText("through the proxy"));
  (*connection)->StartPinger(20ms, 60s);
  // The other side answers only after it has counted three more pings, so this Read is pending
  // while they pass through the proxy.
  auto back = (*connection)->Read();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->data, "back through the proxy");
}

// The proxy Windows names for the machine reaches the websocket as it
// reaches the HTTPS calls: the tunnel goes to the service, and messages
// and pings pass through it. Wine takes its machine-wide WinHTTP proxy from
// the environment a program starts with (http_proxy), so the dial runs in
// a program of its own started with it.
TEST_F(TransportTest, TheWebsocketGoesThroughTheSystemsProxy) {
  fakes::FakeProxy proxy;
  size_t pings = std::stoul(service_->Command("pings"));
  char self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  // The program starts itself again. The filter spells out the suite and test name above, so
  // renaming that test means changing it here too.
  testing_support::Child dialer(
      self, "",
      {{"http_proxy", proxy.Url()},
       {"TOLVANE_PROXIED_URL", service_->WebsocketOrigin()},
       {"TOLVANE_PROXIED_CA_FILE", service_->CaFile()}},
      {"--gtest_also_run_disabled_tests",
       "--gtest_filter=ProxiedTransportTest.DISABLED_TheWebsocketCarriesMessagesThroughTheProxy"});
  // These steps mirror the child's, which writes, starts pinging and then waits in Read. An answer
  // sent before the pings were counted could let it exit too early.
  EXPECT_EQ(service_->NextMessage(60s), "through the proxy");
  EXPECT_EQ(service_->Command("wait pings " + std::to_string(pings + 3)), "ok");
  service_->SendLine("back through the proxy");
  // A gtest program exits with 0 when its tests pass. On failure the child's output is printed
  // here, as it holds the reason.
  EXPECT_EQ(dialer.Wait(60s), 0) << testing::PrintToString(dialer.Lines());
  // Leaves host and port, for example host:443, the form in which a proxy is asked for a tunnel.
  // Exactly one tunnel must have been opened.
  std::string authority = service_->WebsocketOrigin().substr(std::string("wss://").size());
  EXPECT_THAT(proxy.Tunnels(), testing::ElementsAre(authority));
}
#endif

}  // namespace
