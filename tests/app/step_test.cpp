// The pass's account and service steps: which run when, what a failure of
// each does to the pass, and which computer record each uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/account/session.h"
#include "daemon/app/app.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/support/service_fixture.h"

namespace {

using fakes::ServiceEndpoint;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1000;

class StepTest : public testing_support::ServiceStoreTest {
 protected:
  StepTest() {
    // Every miner's release listing is empty unless a test says otherwise.
    for (const auto& [miner, repo] : settings_.release_repositories) {
      releases_.Serve(repo.owner, repo.name, std::vector<fakes::FakeRelease>{});
    }
    settings_.releases_api_url = releases_.ApiUrl();
    // The websocket task of a full pass finds nobody listening on loopback.
    settings_.websocket_url = "ws://127.0.0.1:9";
    app_ = MakeApp(now_ - 10 * kSecond);
  }

  // A daemon started at `started_at`, on this store, seeing `system_`.
  std::unique_ptr<app::App> MakeApp(int64_t started_at) {
    auto app = std::make_unique<app::App>(db_.Config().db, client_, settings_, started_at);
    app->clock = clock_;
    app->system = system_;
    return app;
  }

  tolvane::Status Step() {
    ClearLogLines();
    service_.ClearRequests();
    return app_->Step();
  }

  // The "Updating ..." and "Registering ..." lines of the last pass.
  std::vector<std::string> Refreshes() {
    std::vector<std::string> out;
    for (const auto& line : LogLines()) {
      if (line.starts_with("Updating ") || line.starts_with("Registering ")) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::shared_ptr<testing_support::FakeSystem> system_ = [] {
    auto system = std::make_shared<testing_support::FakeSystem>();
    system->texts.manufacturer = "Tolvane Labs";
    system->adapters = {{"eth0", "0011AABBCCDD"}};
    return system;
  }();
  fakes::FakeReleases releases_;
  tolvane::Settings settings_ = tolvane::DefaultSettings();
  std::unique_ptr<app::App> app_;
};

TEST_F(StepTest, WithoutASessionThePassDoesNothing) {
  ASSERT_TRUE(Step());
  EXPECT_THAT(service_.Requests(), IsEmpty());
  EXPECT_THAT(releases_.server().Requests(), IsEmpty());
  EXPECT_THAT(Rows("SELECT count(*) FROM computer"), ElementsAre("0"));
  EXPECT_EQ(app_->computer.load(), nullptr);
}

TEST_F(StepTest, FirstPassRegistersAndRefreshesEverythingWithTheRegisteredRecord) {
  LogIn();
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(), ElementsAre("Updating country", "Registering computer", "Updating pools",
                                       "Updating algorithm profitabilities", "Updating balance",
                                       "Updating currency rates", "Updating miners"));
  // The balance endpoint serves the hashing coefficients too.
  EXPECT_THAT(Paths(),
              ElementsAre("GET /api/v3/country", "POST /api/v3/computer", "PUT /api/v2/computer",
                          "GET /api/v2/mining-settings", "GET /api/v1/balance",
                          "GET /api/v1/balance", "GET /api/v3/rates"));
  // The name, the pools and the rates already go out under the new id.
  for (auto endpoint : {ServiceEndpoint::kComputerName, ServiceEndpoint::kMiningSettings,
                        ServiceEndpoint::kRates}) {
    EXPECT_EQ(service_.Requests(endpoint).at(0).Header("X-App-Computer-ID"), "4242");
  }
  EXPECT_THAT(Rows("SELECT server_computer_id, ip_country FROM computer"), ElementsAre("4242|de"));
  EXPECT_THAT(Rows("SELECT count(*) FROM pool WHERE computer_id = 1"), ElementsAre("2"));
  EXPECT_THAT(Rows("SELECT total FROM balance"), ElementsAre("12.5"));
  EXPECT_THAT(Rows("SELECT coin_algorithm_id, updated_at FROM coin_algorithm_profitability "
                   "ORDER BY coin_algorithm_id"),
              ElementsAre("1|1700000000000", "2|1700000000000"));
  EXPECT_THAT(Rows("SELECT count(*) FROM currency_rate"), ElementsAre("5"));
  // App keeps the record of the country refresh until the next pass.
  auto held = app_->computer.load();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->IPCountry, "de");
  EXPECT_EQ(held->ServerComputerID, 0);
}

TEST_F(StepTest, RefreshesFollowTheirIntervalsAndTheStart) {
  LogIn();
  ASSERT_TRUE(Step());
  struct Case {
    int64_t advance;
    std::vector<std::string> refreshes;
  } cases[] = {
      // 900 s after the first pass is not yet "more than" 900 s.
      {900 * kSecond, {}},
      {1,
       {"Updating pools", "Updating algorithm profitabilities", "Updating balance",
        "Updating currency rates"}},
      {900 * kSecond, {}},
      {1,
       {"Updating pools", "Updating algorithm profitabilities", "Updating balance",
        "Updating currency rates"}},
      {900 * kSecond, {}},
      {1,
       {"Updating pools", "Updating algorithm profitabilities", "Updating balance",
        "Updating currency rates"}},
      // The country and the miners were refreshed an hour ago to the
      // millisecond.
      {900 * kSecond - 3, {}},
      {1, {"Updating country", "Updating miners"}},
  };
  for (const Case& c : cases) {
    now_ += c.advance;
    ASSERT_TRUE(Step());
    EXPECT_EQ(Refreshes(), c.refreshes) << "at +" << now_ - 1'700'000'000'000;
    EXPECT_THAT(Paths(), Contains("PUT /api/v2/computer")) << "the name goes out every pass";
  }
}

TEST_F(StepTest, RestartRefreshesWhatWasStampedBeforeItExceptThePools) {
  LogIn();
  ASSERT_TRUE(Step());
  now_ += 5 * kSecond;
  app_ = MakeApp(now_);
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(),
              ElementsAre("Updating country", "Updating algorithm profitabilities",
                          "Updating balance", "Updating currency rates", "Updating miners"));
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(), IsEmpty());
}

TEST_F(StepTest, SoftFailuresAreLoggedAndThePassGoesOn) {
  LogIn();
  ASSERT_TRUE(Step());  // registered; every stamp fresh
  testing_support::UseService(service_.Origin(), 300ms);
  service_.Hang(ServiceEndpoint::kCountry);
  for (auto endpoint : {ServiceEndpoint::kComputerName, ServiceEndpoint::kMiningSettings,
                        ServiceEndpoint::kBalance, ServiceEndpoint::kRates}) {
    service_.Fail(endpoint, 500, "busy");
  }
  now_ += 3601 * kSecond;
  ASSERT_TRUE(Step());
  auto lines = LogLines();
  EXPECT_THAT(lines, Contains(testing::StartsWith("failed to update computer country: failed to "
                                                  "get computer country: GET ")));
  EXPECT_THAT(lines, Contains("failed to send computer name: failed to send computer name: API "
                              "request failed with status code: 500, body: busy"));
  EXPECT_THAT(lines, Contains("failed to update pools: API request failed with status code: 500, "
                              "body: busy"));
  EXPECT_THAT(lines, Contains("failed to update algorithm profitabilities: API request failed "
                              "with status code: 500"));
  EXPECT_THAT(lines,
              Contains("failed to update balance: API request failed with status code: 500"));
  EXPECT_THAT(lines, Contains("failed to update currency rates: API request failed with status "
                              "code: 500, body: busy"));

  // Five seconds later the failed refreshes are tried again, except the
  // country: its stamp was written before the call.
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(), ElementsAre("Updating pools", "Updating algorithm profitabilities",
                                       "Updating balance", "Updating currency rates"));
  now_ += 3600 * kSecond;
  service_.Recover(ServiceEndpoint::kCountry);
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(), Contains("Updating country"));
}

TEST_F(StepTest, FatalFailuresEndThePassAtTheirStep) {
  LogIn();
  system_->failure = "firmware unreadable";
  auto failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to update computer: failed to get system computer: firmware unreadable");
  EXPECT_THAT(service_.Requests(), IsEmpty());

  system_->failure.clear();
  service_.Fail(ServiceEndpoint::kRegisterComputer, 500, "busy");
  failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to register computer: failed to register computer: API request failed with "
            "status code: 500, body: busy");
  EXPECT_THAT(Paths(), ElementsAre("GET /api/v3/country", "POST /api/v3/computer"));
}

TEST_F(StepTest, AnUndecodableAdapterDoesNotStopThePass) {
  LogIn();
  system_->adapters.push_back({"ib0", "80000207FE800000"});
  ASSERT_TRUE(Step());
  EXPECT_THAT(LogLines(), Contains("skipping network adapter ib0: invalid MAC address length: "
                                   "80000207FE800000"));
  EXPECT_THAT(Rows("SELECT mac_address FROM network_card"), ElementsAre("00:11:aa:bb:cc:dd"));
}

TEST_F(StepTest, ANewSetOfCardsIsANewComputerRegisteredAgain) {
  LogIn();
  ASSERT_TRUE(Step());
  system_->adapters = {{"eth0", "0011AABBCCDD"}, {"eth1", "0011AABBCCEE"}};
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(), IsEmpty()) << "one card stayed: the same computer";

  system_->adapters = {{"eth1", "0011AABBCCFF"}};
  service_.Update([](fakes::ServiceState& s) { s.computer_id = 5151; });
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(),
              ElementsAre("Updating country", "Registering computer", "Updating pools"));
  EXPECT_THAT(Rows("SELECT id, server_computer_id FROM computer ORDER BY id"),
              ElementsAre("1|4242", "2|5151"));
  EXPECT_THAT(service_.Requests(ServiceEndpoint::kRegisterComputer).at(0).body,
              testing::HasSubstr(R"("network_cards":[{"mac_address":"00:11:aa:bb:cc:ff"}])"));
}

TEST_F(StepTest, LogoutDuringThePassEndsItAtTheBalance) {
  LogIn();
  ASSERT_TRUE(Step());
  now_ += 901 * kSecond;
  // The user logs out while the pools are being fetched.
  service_.server().On("GET", "/api/v2/mining-settings", [this](const fakes::RecordedRequest&) {
    EXPECT_TRUE(account::EndUserSessions(client_, clock_));
    return fakes::CannedReply::Json("{}");
  });
  auto failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to determine balance last updated at: no active user session");
  EXPECT_EQ(app_->session.load(), nullptr);
  // The one balance request is the coefficients' of the step before, made
  // with the session the daemon still held; the balance itself is not
  // asked for.
  EXPECT_EQ(service_.Requests(ServiceEndpoint::kBalance).size(), 1u);

  // The next pass ends at its first step.
  ASSERT_TRUE(Step());
  EXPECT_THAT(service_.Requests(), IsEmpty());
}

TEST_F(StepTest, RewardsRefreshWithTheSessionTheDaemonHolds) {
  LogIn();
  ASSERT_TRUE(Step());
  now_ += 901 * kSecond;
  // Another task clears the daemon's session while the pools are fetched;
  // the user is still logged in, so the balance step loads it again.
  auto cleared = std::make_shared<std::atomic<bool>>(false);
  service_.server().On("GET", "/api/v2/mining-settings",
                       [this, cleared](const fakes::RecordedRequest&) {
                         if (!cleared->exchange(true)) app_->session.store(nullptr);
                         return fakes::CannedReply::Json("{}");
                       });
  ASSERT_TRUE(Step());
  EXPECT_THAT(LogLines(), Contains("failed to update algorithm profitabilities: no active user "
                                   "session"));
  EXPECT_THAT(Refreshes(), Contains("Updating balance"));
  // The stamp did not move: the next pass tries again.
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_THAT(Refreshes(), Contains("Updating algorithm profitabilities"));
  EXPECT_THAT(Rows("SELECT updated_at FROM coin_algorithm_profitability"),
              Contains(std::to_string(now_)));
}

// The miner catalogue: hourly and at the first pass after a start; a
// failed listing is logged and waits for the next hour, since the miners
// were stamped before it.
TEST_F(StepTest, MinerCatalogueRefreshesHourlyAndAFailedListingWaits) {
  LogIn();
  releases_.Serve("rigelminer", "rigel", fakes::CannedReply::Text("down", 503));
  ASSERT_TRUE(Step());
  EXPECT_THAT(LogLines(),
              Contains(testing::AllOf(testing::StartsWith("failed to update miners: GET "),
                                      testing::HasSubstr("503 Service Unavailable"))));
  struct Case {
    int64_t advance;
    size_t fetches;  // of the first miner's listing, in all
  } cases[] = {{1800 * kSecond, 1}, {1800 * kSecond, 1}, {1, 2}};
  for (const Case& c : cases) {
    now_ += c.advance;
    ASSERT_TRUE(Step());
    EXPECT_EQ(releases_.Requests("rigelminer", "rigel").size(), c.fetches);
  }
  // The listings after the failing one waited too.
  EXPECT_TRUE(releases_.Requests("xmrig", "xmrig").empty());
}

TEST_F(StepTest, MinerStampAndMatrixFailuresEndThePass) {
  for (auto seed : {catalogue::UpdateAlgorithmCombinations, catalogue::UpdateDeviceTypes,
                    catalogue::UpdateVendors, catalogue::UpdateDeviceFamilies}) {
    ASSERT_TRUE(seed(client_));
  }
  LogIn();
  releases_.Serve(
      "xmrig", "xmrig",
      std::vector<fakes::FakeRelease>{{"1.0", std::nullopt, "", {{"x-win.zip", 1, "u"}}}});
  db_.Exec("DELETE FROM device_family WHERE id = 103");
  auto failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to update algorithm combination implementations: store: device_family not "
            "found");

  db_.Exec(
      "DROP TABLE support;\nDROP TABLE algorithm_combination_implementation;\n"
      "DROP TABLE miner_version;\nDROP TABLE miner;");
  failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              testing::StartsWith("failed to determine miners last updated at: "));
}

}  // namespace
