#include "daemon/web/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "daemon/report/client.h"
#include "daemon/web/recover.h"
#include "daemon/web/router.h"
#include "tests/report/fake_collector.h"
#include "tests/support/log_capture.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testing_support::LogCapture;

web::ServerOptions Ephemeral() {
  web::ServerOptions options;
  options.port = 0;
  return options;
}

web::Router TestRoutes() {
  web::Router router;
  auto ok = [](auto status) { EXPECT_TRUE(status.has_value()) << status.error().Message(); };
  ok(router.Handle("POST /echo/{id}", [](const web::Request& request) {
    web::Response response;
    response.SetHeader("Content-Type", "application/json");
    response.SetHeader("X-Id", request.PathValue("id"));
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
  ok(router.Handle("OPTIONS /version", web::PreflightHandler("GET", "Content-Type")));
  ok(router.Handle("GET /throw", [](const web::Request&) -> web::Response {
    throw std::runtime_error("route failed");
  }));
  return router;
}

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
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allow_origin);
    if (c.status == 200 && std::string(c.method) == "OPTIONS") {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET");
    }
  }
}

TEST_F(ServerTest, FailingRouteIsAnswered500AndTheServerGoesOn) {
  LogCapture log;
  auto failed = client_->Get("/throw");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("route failed"));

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
  EXPECT_EQ(second.Port(), 0);

  // Run where a wrongly successful bind cannot hold the test up.
  web::Server third(TestRoutes().AsHandler(), same_port);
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
  for (int i = 0; i < 4; ++i) {
    auto res = client.Get("/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServerBindTest, RefusesToListenBeyondLoopback) {
  web::ServerOptions everywhere = Ephemeral();
  everywhere.host = "0.0.0.0";
  web::Server server(TestRoutes().AsHandler(), everywhere);
  auto result = server.ListenAndServe();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Message(), HasSubstr("not a loopback address"));
}

TEST(ServerBindTest, StopEndsListenAndServe) {
  web::Server server(TestRoutes().AsHandler(), Ephemeral());
  tolvane::Status result = tolvane::Fail("not returned");
  std::thread serving([&] { result = server.ListenAndServe(); });
  ASSERT_TRUE(server.WaitReady(5s));
  server.Stop();
  serving.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();

  // Stopping before serving has begun also ends it at once.
  web::Server early(TestRoutes().AsHandler(), Ephemeral());
  early.Stop();
  EXPECT_FALSE(early.ListenAndServe().has_value());
}

TEST(ServerBindTest, OversizedBodyIsRefused) {
  web::ServerOptions small = Ephemeral();
  small.max_body_bytes = 1024;
  web::Server server(TestRoutes().AsHandler(), small);
  server.Start();
  ASSERT_TRUE(server.WaitReady(5s));
  httplib::Client client("127.0.0.1", server.Port());
  auto res = client.Post("/echo/1", std::string(4096, 'x'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST(ErrorReportingMiddlewareTest, FailingRouteIsReportedAndAnsweredEmpty) {
  testing_support::FakeCollector collector;
  report::Options options;
  options.dsn = collector.Dsn();
  options.release = "5.0.39";
  ASSERT_TRUE(report::Init(options).has_value());

  web::Handler guarded = web::WithErrorReporting([](const web::Request&) -> web::Response {
    throw std::logic_error("bad route");
  });
  web::Response response = guarded(web::Request{});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");

  auto received = collector.WaitFor(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  auto value = testing_support::ParseEnvelope(received[0].body).event["exception"]["values"][0];
  EXPECT_EQ(value["type"], "std::logic_error");
  EXPECT_EQ(value["value"], "bad route");
  ASSERT_TRUE(report::Init({}).has_value());
}

}  // namespace
