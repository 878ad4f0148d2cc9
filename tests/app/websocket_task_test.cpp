#include <gtest/gtest.h>

#include "daemon/app/app.h"
#include "daemon/settings.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/pci/fake_pci_tree.h"
#include "tests/fakes/websocket/fake_websocket_service.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeWebsocketService;

constexpr auto kWait = 5s;

// The pass's hold on the websocket task: one task per active session.
class WebsocketTaskTest : public testing_support::StoreTest {
 protected:
  WebsocketTaskTest() {
    tolvane::Settings settings = tolvane::DefaultSettings();
    settings.websocket_url = service_.Origin();
    settings.extra_ca_file = fakes::TestAuthority::Shared().ca_file;
    app_ = std::make_unique<app::App>(db_.Config().db, client_, settings, 0);
    EXPECT_TRUE(app_->InitDB());
    // A machine with a processor and no graphics card.
    app_->detection.display.pci_devices_root = pci_.Root();
    app_->detection.display.pci_ids_file = pci_.IdsFile();
    app_->detection.cpu_identity = [] {
      return platform::CpuIdentity{"AuthenticAMD", std::string("AMD Ryzen 9 5950X")};
    };
    app_->websocketOptions.reconnect_delay = 10ms;
    app_->websocketOptions.jitter = [] { return 0ms; };
    app_->websocketState.last_device_readings = [] {
      return tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>>();
    };
    db_.Exec(
        "INSERT INTO user (id, username, created_at) VALUES (1, 'ann', 1), (2, 'bob', 1);\n"
        "INSERT INTO computer (id, created_at, user_id) VALUES (1, 1, 1);");
    app_->computer.store(Computer("rig-1"));
  }

  static std::shared_ptr<const store::Computer> Computer(std::string name) {
    auto computer = std::make_shared<store::Computer>();
    computer->ID = 1;
    computer->ServerComputerID = 77;
    computer->Name = std::move(name);
    return computer;
  }

  // A session row of `user` with `token`, active until EndSession.
  std::shared_ptr<const store::Session> Login(int64_t user, const std::string& token) {
    db_.Exec("INSERT INTO session (auth_token, created_at, user_id) VALUES ('" + token + "', 1, " +
             std::to_string(user) + ")");
    auto active = app_->client.Session.Query().Where(store::session::EndedAtIsNil()).All();
    EXPECT_TRUE(active);
    return active->back();
  }

  void Logout() { db_.Exec("UPDATE session SET ended_at = 2 WHERE ended_at IS NULL"); }

  std::optional<std::string> TokenOf(size_t handshake) {
    auto handshakes = service_.Handshakes();
    if (handshake >= handshakes.size()) return std::nullopt;
    return handshakes[handshake].Header("Authorization");
  }

  fakes::FakePciTree pci_;
  FakeWebsocketService service_;
  std::unique_ptr<app::App> app_;
};

TEST_F(WebsocketTaskTest, ALogoutEndsTheConnectionAndTheNextSessionsPassOpensANewOne) {
  Login(1, "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  EXPECT_EQ(TokenOf(0), "Token alpha");

  // Further passes of the same session keep the one task.
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(app_->Step());

  Logout();
  ASSERT_TRUE(app_->Step());
  EXPECT_TRUE(service_.WaitForOpenConnections(0, kWait));
  EXPECT_FALSE(app_->wsCtxCancel);
  // No session, no task.
  ASSERT_TRUE(app_->Step());
  EXPECT_EQ(service_.Handshakes().size(), 1u);

  Login(2, "beta");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(service_.WaitForHandshakes(2, kWait));
  EXPECT_EQ(TokenOf(1), "Token beta");
  EXPECT_TRUE(service_.WaitForOpenConnections(1, kWait));
}

TEST_F(WebsocketTaskTest, ALoginOfAnotherUserReplacesTheTaskAtTheNextPass) {
  Login(1, "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));

  Logout();
  Login(2, "beta");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(service_.WaitForHandshakes(2, kWait));
  EXPECT_EQ(TokenOf(1), "Token beta");
  EXPECT_TRUE(service_.WaitForOpenConnections(1, kWait));
  // The old account's connection is gone: a command reaches the new one only.
  ASSERT_TRUE(service_.SendText(R"({"command":"browser.pauseMining"})"));
  ASSERT_TRUE(service_.SendText(R"({"command":"browser.streamState"})"));
  ASSERT_TRUE(service_.WaitForMessages(1, kWait));
  EXPECT_TRUE(app_->pause.load());
}

TEST_F(WebsocketTaskTest, TheStateShowsTheComputerTheDaemonHoldsNow) {
  Login(1, "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  app_->computer.store(Computer("renamed <rig>"));
  app_->pause.store(true);
  ASSERT_TRUE(service_.SendText(R"({"command":"browser.streamState"})"));
  ASSERT_TRUE(service_.WaitForMessages(1, kWait));
  EXPECT_NE(service_.Messages()[0].data.find(R"("computerName":"renamed \u003crig\u003e")"),
            std::string::npos)
      << service_.Messages()[0].data;
}

TEST_F(WebsocketTaskTest, TheAppEndsARunningTaskWhenItGoes) {
  Login(1, "alpha");
  ASSERT_TRUE(app_->Step());
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  app_.reset();
  EXPECT_TRUE(service_.WaitForOpenConnections(0, kWait));
}

}  // namespace
