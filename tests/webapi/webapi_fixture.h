#pragma once

// The daemon's local API served for real on an ephemeral loopback port, over
// a test's store.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "daemon/app/app.h"
#include "daemon/web/server.h"
#include "tests/support/service_fixture.h"

namespace webapi_test {

inline constexpr char kUiOrigin[] = "http://localhost:8080";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An application object over `db` with its router, served until it goes.
class LocalApi {
 public:
  LocalApi(const store::Config& db, const store::Client& client, tolvane::Settings settings,
           tolvane::Clock clock, std::shared_ptr<const platform::SystemInfo> system) {
    app_ = std::make_unique<app::App>(db.db, client, std::move(settings), clock());
    app_->clock = std::move(clock);
    app_->system = std::move(system);
    EXPECT_TRUE(app_->InitDB());
    EXPECT_TRUE(app_->InitMux());
    web::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<web::Server>(app_->mux, options);
    server_->Start();
    EXPECT_TRUE(server_->WaitReady(std::chrono::seconds(5)));
  }

  ~LocalApi() {
    server_.reset();
    // An update task holds the application object until it ends.
    while (app_->updateRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  app::App& App() { return *app_; }

  // Sends one request as the web interface does (from its own origin); a
  // body of none sends an empty one where the method has a body.
  net::HttpResponse Call(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt,
                         HeaderList headers = {{"Origin", kUiOrigin}}) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    request.protocols = "http";
    request.headers = std::move(headers);
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    // A browser sends an empty body with a length of 0.
    if (!body && method != "GET" && method != "HEAD" && method != "OPTIONS") body = "";
    request.body = std::move(body);
    auto response = net::Send(request);
    EXPECT_TRUE(response) << response.error().Message();
    return response ? *response : net::HttpResponse{};
  }

  // "<status> <body>" of a request, for compact expectations.
  std::string Answer(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) {
    net::HttpResponse response = Call(method, path, std::move(body));
    return std::to_string(response.status) + " " + response.body;
  }

 private:
  std::unique_ptr<app::App> app_;
  std::unique_ptr<web::Server> server_;
};

// The local API over a seeded store with the fake mining service behind the
// API client.
class WebApiTest : public testing_support::ServiceStoreTest {
 protected:
  explicit WebApiTest(tolvane::Settings settings = tolvane::DefaultSettings())
      : settings_(std::move(settings)) {}

  void SetUp() override {
    api_ = std::make_unique<LocalApi>(db_.Config(), client_, settings_, clock_, system_);
    app_ = &api_->App();
  }
  void TearDown() override { api_.reset(); }

  net::HttpResponse Call(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt,
                         HeaderList headers = {{"Origin", kUiOrigin}}) {
    return api_->Call(method, path, std::move(body), std::move(headers));
  }
  std::string Answer(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) {
    return api_->Answer(method, path, std::move(body));
  }

  // User 1 with computer 1.
  void AddComputer() {
    db_.Exec(
        "INSERT INTO user (id, username, created_at) VALUES (1, 'miner@example.com', 0);\n"
        "INSERT INTO computer (id, created_at, user_id) VALUES (1, 0, 1);");
  }

  std::shared_ptr<testing_support::FakeSystem> system_ =
      std::make_shared<testing_support::FakeSystem>();
  tolvane::Settings settings_;
  std::unique_ptr<LocalApi> api_;
  app::App* app_ = nullptr;
};

}  // namespace webapi_test
