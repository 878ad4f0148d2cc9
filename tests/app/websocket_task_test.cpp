#include <gtest/gtest.h>

#include "daemon/account/session.h"
#include "daemon/app/app.h"
#include "daemon/settings.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/pci/fake_pci_tree.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/fakes/service/fake_websocket_service.h"
#include "tests/support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeWebsocketService;

constexpr auto kWait = 5s;

// The pass's hold on the websocket task: one task per active session.
class WebsocketTaskTest : public testing_support::ServiceStoreTest {
 protected:
  WebsocketTaskTest() {
    tolvane::Settings settings = tolvane::DefaultSettings();
    settings.websocket_url = websocket_.Origin();
    settings.extra_ca_file = fakes::TestAuthority::Shared().ca_file;
    // No miner has a release.
    for (const auto& [miner, repo] : settings.release_repositories) {
      releases_.Serve(repo.owner, repo.name, std::vector<fakes::FakeRelease>{});
    }
    settings.releases_api_url = releases_.ApiUrl();
    app_ = std::make_unique<app::App>(db_.Config().db, client_, settings, now_);
    EXPECT_TRUE(app_->InitDB());
    app_->clock = clock_;
    app_->system = std::make_shared<testing_support::FakeSystem>();
    // A machine with a processor and no graphics card.
    app_->detection.display = pci_.Enumeration();
    app_->detection.cpu_identity = [] {
      return platform::CpuIdentity{"AuthenticAMD", std::string("AMD Ryzen 9 5950X")};
    };
    app_->websocketOptions.reconnect_delay = 10ms;
    app_->websocketOptions.jitter = [] { return 0ms; };
  }

  // A login with `token`, which the service accepts from then on.
  void Login(const std::string& username, const std::string& token) {
    service_.Update([&](fakes::ServiceState& state) { state.token = token; });
    LogIn(username);
  }

  void Logout() { ASSERT_TRUE(account::EndUserSessions(client_, clock_)); }

  std::optional<std::string> TokenOf(size_t handshake) {
    auto handshakes = websocket_.Handshakes();
    if (handshake >= handshakes.size()) return std::nullopt;
    return handshakes[handshake].Header("Authorization");
  }

  fakes::FakePciTree pci_;
  fakes::FakeReleases releases_;
  FakeWebsocketService websocket_;
  std::unique_ptr<app::App> app_;
};

TEST_F(WebsocketTaskTest, ALogoutEndsTheConnectionAndTheNextSessionsPassOpensANewOne) {
  Login("ann", "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(websocket_.WaitForOpenConnections(1, kWait));
  EXPECT_EQ(TokenOf(0), "Token alpha");
  // The pass's computer, as the service registered it.
  EXPECT_EQ(websocket_.Handshakes()[0].Header("X-App-Computer-ID"), "4242");

  // Further passes of the same session keep the one task.
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(app_->Step());

  Logout();
  ASSERT_TRUE(app_->Step());
  EXPECT_TRUE(websocket_.WaitForOpenConnections(0, kWait));
  EXPECT_FALSE(app_->wsCtxCancel);
  // No session, no task.
  ASSERT_TRUE(app_->Step());
  EXPECT_EQ(websocket_.Handshakes().size(), 1u);

  Login("bob", "beta");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(websocket_.WaitForHandshakes(2, kWait));
  EXPECT_EQ(TokenOf(1), "Token beta");
  EXPECT_TRUE(websocket_.WaitForOpenConnections(1, kWait));
}

TEST_F(WebsocketTaskTest, ALoginOfAnotherUserReplacesTheTaskAtTheNextPass) {
  Login("ann", "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(websocket_.WaitForOpenConnections(1, kWait));

  // A newer session is the active one, though the first never ended.
  Login("bob", "beta");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(websocket_.WaitForHandshakes(2, kWait));
  EXPECT_EQ(TokenOf(1), "Token beta");
  EXPECT_TRUE(websocket_.WaitForOpenConnections(1, kWait));
  // The old account's connection is gone: a command reaches the new one only.
  ASSERT_TRUE(websocket_.SendText(R"({"command":"browser.pauseMining"})"));
  ASSERT_TRUE(websocket_.SendText(R"({"command":"browser.streamState"})"));
  ASSERT_TRUE(websocket_.WaitForMessages(1, kWait));
  EXPECT_TRUE(app_->pause.load());
}

// The newest reading from the store, and the computer that the daemon holds
// when the reply is built, not the one the task started with.
TEST_F(WebsocketTaskTest, TheStateShowsTheNewestReadingAndTheComputerTheDaemonHoldsNow) {
  Login("ann", "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(websocket_.WaitForOpenConnections(1, kWait));
  auto renamed = std::make_shared<store::Computer>(*app_->computer.load());
  renamed->Name = "renamed <rig>";
  app_->computer.store(renamed);
  ASSERT_TRUE(websocket_.SendText(R"({"command":"browser.streamState"})"));
  ASSERT_TRUE(websocket_.WaitForMessages(1, kWait));
  EXPECT_EQ(
      websocket_.Messages()[0].data,
      R"({"client":"app","command":"app.stateResponse","payload":{)"
      R"("state":{"type":"MINING","mode":"QMX","profitability":{"daily":null,"monthly":null},)"
      R"("performance":{"cpu":null,"gpus":null}},"computerName":"",)"
      R"("settings":{"computerName":"renamed \u003crig\u003e",)"
      R"("cpu":{"name":"AMD Ryzen 9 5950X","index":0,"vendor":"AMD","available":true,)"
      R"("enabled":true},"gpus":null,"currency":"USD"},)"
      R"("monitoring":{"cpu":{"vendor":"AMD","index":0,"temperature":null,"power":null,)"
      R"("fan":null,"usage":null},"gpus":null}}})");
}

TEST_F(WebsocketTaskTest, TheAppEndsARunningTaskWhenItGoes) {
  Login("ann", "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(websocket_.WaitForOpenConnections(1, kWait));
  app_.reset();
  EXPECT_TRUE(websocket_.WaitForOpenConnections(0, kWait));
}

}  // namespace
