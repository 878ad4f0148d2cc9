// The pass's account and service steps: which run when, what a failure of
// each does to the pass, and which computer record each uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "daemon/account/session.h"
#include "daemon/app/app.h"
#include "daemon/app/schedule.h"
#include "daemon/mining/benchmark.h"
#include "daemon/mining/choice.h"
#include "daemon/service/state.h"
#include "platform/process.h"
#include "tests/fakes/files/file_server.h"
#include "tests/fakes/files/zip_builder.h"
#include "tests/fakes/miner/fake_miner.h"
#include "tests/fakes/pci/fake_pci_tree.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/support/child.h"
#include "tests/support/machine_lock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"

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
    // The whole built-in catalogue, as the daemon's start seeds it.
    EXPECT_TRUE(app_->InitDB());
  }

  // A daemon started at `started_at`, on this store, seeing `system_`, an
  // AMD processor and no graphics card.
  std::unique_ptr<app::App> MakeApp(int64_t started_at) {
    auto app = std::make_unique<app::App>(db_.Config().db, client_, settings_, started_at);
    app->clock = clock_;
    app->system = system_;
    app->detection.display = pci_.Enumeration();
    app->detection.cpu_identity = [] {
      return platform::CpuIdentity{"AuthenticAMD",
                                   std::string("AMD Ryzen 9 7950X") + std::string(31, '\0')};
    };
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
  // The daemon's working folder, where it installs and runs its miners.
  testing_support::TempDir work_;
  testing_support::ScopedWorkingFolder in_work_{work_.Path()};
  fakes::FakePciTree pci_;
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

TEST_F(StepTest, AServiceReplyInALoggedFailureCannotForgeLinesAndIsCut) {
  LogIn();
  ASSERT_TRUE(Step());
  const std::string body =
      "busy\n2001/01/01 00:00:00 forged line\r\x1b[2J" + std::string(20000, 'z');
  service_.Fail(ServiceEndpoint::kMiningSettings, 500, body);
  now_ += 901 * kSecond;
  ASSERT_TRUE(Step());
  const std::string head =
      "failed to update pools: API request failed with status code: 500, body: "
      "busy\\n2001/01/01 00:00:00 forged line\\r\\x1b[2Jzzz";
  bool found = false;
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    if (!line.starts_with(head)) continue;
    found = true;
    EXPECT_LE(line.size(), 4200u);
    EXPECT_THAT(line, testing::MatchesRegex(".*z\u2026\\([0-9]+ more bytes\\)"));
  }
  EXPECT_TRUE(found) << testing::PrintToString(LogLines());
}

TEST_F(StepTest, ASessionWhoseTokenCannotBeReadSendsNothing) {
  db_.Exec("INSERT INTO user (id, username, created_at) VALUES (1, 'miner@example.com', 0);");
  db_.PlantSession(601, 1, testing_support::SealedUnderLostKey(service_.State().token));
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(Step());
    EXPECT_THAT(service_.Requests(), IsEmpty());
    EXPECT_EQ(app_->session.load(), nullptr);
    EXPECT_THAT(Rows("SELECT count(*) FROM computer"), ElementsAre("0"));
  }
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

// The miner catalogue: hourly and at the first pass after a start. A
// listing that fails while its miner has no version is asked again after a
// minute, two, four..., without holding up the other miners' listings;
// once the miner has a version, a failure waits for the next hour.
TEST_F(StepTest, MinerCatalogueRefreshesHourlyAndAFailedListingHealsOnItsOwn) {
  LogIn();
  releases_.Serve("rigelminer", "rigel", fakes::CannedReply::Text("down", 503));
  ASSERT_TRUE(Step());
  EXPECT_THAT(LogLines(),
              Contains(testing::AllOf(testing::StartsWith("failed to update miners: GET "),
                                      testing::HasSubstr("503 Service Unavailable"))));
  EXPECT_EQ(releases_.Requests("xmrig", "xmrig").size(), 1u) << "the others were asked";
  const std::vector<fakes::FakeRelease> listed = {
      {"1.19.4", "2025-01-15T10:00:00Z", "", {{"rigel-1.19.4-win.zip", 1, "https://x/r.zip"}}}};
  struct Case {
    int64_t advance;
    size_t fetches;  // of the first miner's listing, in all
    bool mend = false;
  } cases[] = {
      {59 * kSecond, 1},  {1 * kSecond, 2},  {119 * kSecond, 2}, {1 * kSecond, 3},
      {240 * kSecond, 4, true},  // stored now: no retry, the hour counts
      {1800 * kSecond, 4}, {1500 * kSecond, 4}, {301 * kSecond, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fetches);
    if (c.mend) releases_.Serve("rigelminer", "rigel", listed);
    now_ += c.advance;
    ASSERT_TRUE(Step());
    EXPECT_EQ(releases_.Requests("rigelminer", "rigel").size(), c.fetches);
  }
  EXPECT_THAT(Rows("SELECT version FROM miner_version WHERE miner_id = 1"), ElementsAre("1.19.4"));
  // A retry asks only the miner that waits.
  EXPECT_EQ(releases_.Requests("xmrig", "xmrig").size(), 2u);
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

// ---- The miner processes, the monitoring report and the websocket ----

namespace fs = std::filesystem;

constexpr char kXmrigVersion[] = "6.21.0";
const fs::path kXmrigFolder = fs::path("miners/xmrig") / kXmrigVersion;

class MinerPassTest : public StepTest {
 protected:
  MinerPassTest() {
    // XMRig has one release; its archive is never fetched where the
    // version's folder exists.
    releases_.Serve("xmrig", "xmrig",
                    std::vector<fakes::FakeRelease>{
                        {kXmrigVersion,
                         "2024-01-02T03:04:05Z",
                         "",
                         {{"xmrig-6.21.0-msvc-win64.zip", 1, "https://localhost:1/xmrig.zip"}}}});
  }

  std::vector<std::string> Processes(const std::string& columns) {
    return Rows("SELECT " + columns + " FROM process ORDER BY id");
  }

  // Passes 5 seconds apart until `done` holds, for at most `limit`.
  bool StepUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      now_ += 5 * kSecond;
      EXPECT_TRUE(Step());
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The argument lists the fake in `folder` was started with, once it has
  // written one.
  std::vector<std::vector<std::string>> Starts(const fs::path& folder) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto starts = fakes::FakeMinerStarts(work_.Path() / folder);
      if (!starts.empty() || std::chrono::steady_clock::now() > deadline) return starts;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(MinerPassTest, TheProcessorMinerRunsFromPassToPassUntilMiningIsPaused) {
  // XMRig serves the processor on the fixed port 12000.
  testing_support::MachineLock port("port-12000");
  ASSERT_TRUE(testing_support::WaitForFreePort(12000, 30s)) << "port 12000 stays taken";
  fakes::InstallFakeMiner(work_.Path() / kXmrigFolder, "xmrig.exe");
  fakes::WriteFakeMinerScenario(work_.Path() / kXmrigFolder,
                                {.devices = {{0, "", "AMD Ryzen 9 7950X", {1234.9}}}});
  LogIn();

  // The first pass benchmarks the processor's first combination (xmr).
  ASSERT_TRUE(Step());
  const int64_t created = now_;
  auto rows = Processes("pid, created_at, started_at = running_at, dead_at IS NULL");
  ASSERT_EQ(rows.size(), 1u);
  const std::string pid = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(rows[0], fmt::format("{}|{}|1|1", pid, created));
  EXPECT_THAT(LogLines(), Contains("Starting process: xmrig 6.21.0"));
  auto starts = Starts(kXmrigFolder);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_THAT(starts[0],
              ElementsAre("--coin", "XMR", "--url", "stratum+tcp://xmr.pool.test:5555", "--user",
                          "XWalletAddress/rig", "--pass", "x", "--http-host", "127.0.0.1",
                          "--http-port", "12000", "--log-file",
                          fmt::format("logs/{}_xmr_randomx_xmrig_12000_log.txt", created),
                          "--cpu-max-threads-hint", "75", "--keepalive"));
  ASSERT_TRUE(testing_support::WaitForListener(12000, 20s));

  // The next pass sees it running and books its rate to the processor.
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_THAT(Processes("running_at, dead_at IS NULL"), ElementsAre(fmt::format("{}|1", now_)));
  EXPECT_THAT(Rows("SELECT r.timestamp, d.type_id, c.coin_algorithm_id, c.hashrate "
                   "FROM process_device_reading p JOIN reading r ON r.id = p.reading_id "
                   "JOIN process_device pd ON pd.id = p.process_device_id "
                   "JOIN device d ON d.id = pd.device_id "
                   "JOIN coin_algorithm_reading c ON c.process_device_reading_id = p.id"),
              ElementsAre(fmt::format("{}|1|1|1234", now_)));
  // The websocket's state reply shows the miner with that rate.
  auto state = service::CollectState(app_->websocketState, false, "rig-01");
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->devices.size(), 1u);
  ASSERT_TRUE(state->devices[0].performance);
  EXPECT_EQ(state->devices[0].performance->miner, "xmrig");
  EXPECT_EQ(state->devices[0].performance->coin, "xmr");
  EXPECT_EQ(state->devices[0].performance->hashrate, 1234);

  // A rate that cannot be stored ends the pass at the reading.
  db_.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON process_device_reading "
      "BEGIN SELECT RAISE(FAIL, 'disk full'); END;");
  now_ += 5 * kSecond;
  auto failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to create process-device readings: failed to create process device reading: "
            "disk full");
  db_.Exec("DROP TRIGGER refuse");

  // Paused: stopped now, its end recorded by a later pass.
  app_->pause = true;
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_THAT(Processes("stopped_at"), ElementsAre(std::to_string(now_)));
  std::vector<std::string> exit_lines;
  auto ended = [&] {
    for (const auto& line : LogLines()) {
      if (line.starts_with("Process ")) exit_lines.push_back(line);
    }
    return Processes("dead_at IS NOT NULL") == std::vector<std::string>{"1"};
  };
  ASSERT_TRUE(ended() || StepUntil(ended));
  EXPECT_THAT(Processes("exit_code, exited_at = dead_at"), ElementsAre("1|1"));
  EXPECT_THAT(exit_lines,
              ElementsAre(fmt::format("Process {} exited with code 1, been stopped: true", pid)));
  EXPECT_TRUE(app_->osProcessMap.empty());
  // Nothing starts while paused.
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_EQ(Processes("id").size(), 1u);
}

TEST_F(MinerPassTest, AStartThatKeepsFailingHoldsUpNeitherTheReportNorTheWebsocket) {
  // Pools for all three coins the processor miner mines.
  service_.Update([](fakes::ServiceState& s) {
    s.pools.push_back({"zeph", "randomx", "zeph.pool.test", 1, 2, "x", "ZWallet", "rig"});
    s.pools.push_back({"sal", "randomx", "sal.pool.test", 1, 2, "x", "SWallet", "rig"});
  });
  // Installed, but with a program the system refuses to run.
  fs::create_directories(kXmrigFolder);
  std::ofstream(kXmrigFolder / "xmrig.exe") << "no program";
  LogIn();
  now_ += 51 * kSecond;  // a minute after the start: the report is due
  auto failed = Step();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              testing::StartsWith(fmt::format(
                  "failed to start processes: failed to start process: fork/exec {}: ",
                  (work_.Path() / kXmrigFolder / "xmrig.exe").string())));
  EXPECT_EQ(service_.Requests(ServiceEndpoint::kHeartbeat).size(), 1u);
  EXPECT_TRUE(app_->wsCtxCancel) << "the websocket task was not started";

  // Each failed start fails its benchmark; the next pass tries the next
  // combination.
  for (int pass = 0; pass < 2; ++pass) {
    now_ += 5 * kSecond;
    EXPECT_FALSE(Step());
  }
  EXPECT_THAT(
      Processes("algorithm_combination_id, pid IS NULL, start_error_code > 0, dead_at"),
      ElementsAre(fmt::format("1|1|1|{}", now_ - 10 * kSecond),
                  fmt::format("7|1|1|{}", now_ - 5 * kSecond), fmt::format("13|1|1|{}", now_)));
}

// The processor has nothing it can start for a cause outside its
// candidates (`breaks`): the passes leave it idle, add no process row, and
// the log says why once. When the cause ends (`mends`), a pass that follows
// benchmarks its first candidate, with no hand on it.
class OutsideCauseTest : public MinerPassTest {
 protected:
  void WaitsThenBenchmarks(const std::function<void()>& breaks, const std::string& why,
                           const std::function<void()>& mends, int64_t mended_after) {
    testing_support::MachineLock port("port-12000");
    ASSERT_TRUE(testing_support::WaitForFreePort(12000, 30s)) << "port 12000 stays taken";
    fakes::InstallFakeMiner(work_.Path() / kXmrigFolder, "xmrig.exe");
    fakes::WriteFakeMinerScenario(work_.Path() / kXmrigFolder,
                                  {.devices = {{0, "", "AMD Ryzen 9 7950X", {1234.9}}}});
    breaks();
    LogIn();
    std::vector<std::string> said;
    for (int pass = 0; pass < 12; ++pass) {
      auto passed = Step();
      ASSERT_TRUE(passed) << passed.error().Message();
      for (const auto& line : LogLines()) {
        if (line.find("has nothing to run") != std::string::npos) said.push_back(line);
      }
      now_ += 5 * kSecond;
    }
    EXPECT_THAT(Processes("id"), IsEmpty()) << "a row was added for a cause outside the miner";
    EXPECT_THAT(said, ElementsAre(testing::AllOf(testing::StartsWith("Device "),
                                                 testing::HasSubstr("(AMD Ryzen 9 7950X) has "
                                                                    "nothing to run: "),
                                                 testing::HasSubstr(why))));

    mends();
    now_ += mended_after;
    ASSERT_TRUE(StepUntil([&] { return !Processes("id").empty(); }));
    EXPECT_THAT(Processes("algorithm_combination_id, miner_version_id > 0, pid > 0, "
                          "start_error_code IS NULL, dead_at IS NULL"),
                ElementsAre("1|1|1|1|1"));
    EXPECT_THAT(Rows("SELECT count(*) FROM benchmark_reset"), ElementsAre("0"));
    auto devices = Rows("SELECT id FROM device");
    ASSERT_EQ(devices.size(), 1u);
    auto choice = mining::DeviceDesiredAlgorithmCombinationMinerVersion(client_,
                                                                        std::stoll(devices[0]));
    ASSERT_TRUE(choice) << choice.error().Message();
    ASSERT_TRUE(choice->State);
    EXPECT_EQ(choice->State->State, "benchmark");
    // Its miner goes with the test: the next one needs the port.
    EXPECT_TRUE(app_->Stop());
  }
};

// The pool list lacks the processor's coin; it comes with a later refresh
// of the pools, which the waiting device asks for sooner than the quarter
// hour (after a minute, two, four...).
TEST_F(OutsideCauseTest, APoolThatComesWithALaterRefreshIsBenchmarkedWithNoHand) {
  WaitsThenBenchmarks(
      [&] {
        service_.Update([](fakes::ServiceState& s) {
          std::erase_if(s.pools, [](const fakes::ServicePool& pool) { return pool.coin != "rvn"; });
        });
      },
      "xmrig 6.21.0: no pool for xmr on this computer",
      [&] {
        service_.Update([](fakes::ServiceState& s) {
          s.pools.push_back({"xmr", "randomx", "xmr.pool.test", 5555, 6666, "x", "XWallet", "rig"});
        });
      },
      5 * 60 * kSecond);
}

// One failed mining-settings request right after the login leaves no pool
// at all for a while; it fails no candidate.
TEST_F(OutsideCauseTest, AFailedPoolListAfterTheLoginFailsNoCandidate) {
  WaitsThenBenchmarks([&] { service_.Fail(ServiceEndpoint::kMiningSettings, 503); },
                      "no pool for xmr on this computer",
                      [&] { service_.Recover(ServiceEndpoint::kMiningSettings); }, 0);
}

// The archive host does not answer: the version waits after each failed
// install, and no row is added for it; once the host answers, the install
// after the wait succeeds and the processor is benchmarked.
TEST_F(OutsideCauseTest, AnInstallThatFailsForAWhileFailsNoCandidate) {
  fakes::FakeFileServer files;
  files.Answer("/xmrig.zip", 503);
  const std::string program = fakes::FakeMinerBytes();
  const std::string archive = fakes::ZipBuilder().File("xmrig.exe", program).Build();
  releases_.Serve("xmrig", "xmrig",
                  std::vector<fakes::FakeRelease>{
                      {kXmrigVersion,
                       "2024-01-02T03:04:05Z",
                       "",
                       {{"xmrig-6.21.0-msvc-win64.zip", static_cast<int64_t>(archive.size()),
                         files.Url("/xmrig.zip")}}}});
  WaitsThenBenchmarks([&] { fs::remove_all("miners"); },
                      "xmrig 6.21.0: its install failed and is tried again later: failed to "
                      "download and extract ZIP: failed to download file: 503",
                      [&] { files.Put("/xmrig.zip", archive); }, 0);
  EXPECT_EQ(files.Server().Requests().size(), 2u) << "at the login, and a minute after it";
}

TEST_F(StepTest, AFailedPassLeavesTheWebsocketForALaterOne) {
  LogIn();
  service_.Fail(ServiceEndpoint::kRegisterComputer, 500, "busy");
  ASSERT_FALSE(Step());
  EXPECT_FALSE(app_->wsCtxCancel);
  service_.Recover(ServiceEndpoint::kRegisterComputer);
  auto passed = Step();
  ASSERT_TRUE(passed) << passed.error().Message();
  ASSERT_TRUE(app_->wsCtxCancel);
}

TEST_F(StepTest, TheMonitoringReportFollowsTheStartThenEveryQuarterHour) {
  LogIn();
  auto reports = [this] { return service_.Requests(ServiceEndpoint::kHeartbeat).size(); };
  struct Case {
    int64_t advance;
    size_t reports;
  } cases[] = {
      {0, 0},              // 10 s after the start
      {50 * kSecond, 0},   // exactly a minute after it
      {1, 1},              // then the first report
      {900 * kSecond, 0},  // a quarter hour since the last one is not yet due
      {1, 1},
      {5 * kSecond, 0},
  };
  for (const Case& c : cases) {
    now_ += c.advance;
    ASSERT_TRUE(Step());
    EXPECT_EQ(reports(), c.reports) << "at +" << now_ - 1'700'000'000'000;
  }

  // A failed report is logged, and the next waits a quarter hour from it.
  service_.Fail(ServiceEndpoint::kHeartbeat, 503, "busy");
  now_ += 896 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_EQ(reports(), 1u);
  EXPECT_THAT(LogLines(), Contains("failed to send monitoring: API request failed with status "
                                   "code: 503, body: busy"));
  service_.Recover(ServiceEndpoint::kHeartbeat);
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_EQ(reports(), 0u);
  now_ += 896 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_EQ(reports(), 1u);
  // The report carries the processor of this pass's reading: no card.
  EXPECT_THAT(service_.Requests(ServiceEndpoint::kHeartbeat).at(0).body,
              testing::HasSubstr(R"("stats":[])"));
}

TEST(DueTest, ARefreshIsDueWithoutAStampBeforeTheStartOrAfterItsInterval) {
  constexpr int64_t kStart = 1'000'000;
  constexpr int64_t kInterval = 900'000;
  struct Case {
    std::string name;
    std::optional<int64_t> stamp;
    int64_t now;
    std::optional<int64_t> started_at;
    bool due;
  } cases[] = {
      {"no stamp", std::nullopt, kStart, kStart, true},
      {"no stamp, no start", std::nullopt, kStart, std::nullopt, true},
      {"stamped before the start", kStart - 1, kStart, kStart, true},
      {"stamped at the start", kStart, kStart + 1, kStart, false},
      {"exactly the interval", kStart, kStart + kInterval, kStart, false},
      {"a millisecond more", kStart, kStart + kInterval + 1, kStart, true},
      {"the start does not count (pools)", kStart - 1, kStart, std::nullopt, false},
      {"pools after their interval", kStart - 1, kStart + kInterval, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::Due(c.stamp, c.now, kInterval, c.started_at), c.due) << c.name;
  }
}

TEST_F(StepTest, EachFatalStepEndsThePassWithItsText) {
  LogIn();
  ASSERT_TRUE(Step());   // registered; every stamp fresh
  now_ += 60 * kSecond;  // a report is due in every pass that gets to it

  // A live row of a process that runs, which the pass takes for a miner.
  testing_support::Child miner("/bin/sleep", work_.Path().string(), {}, {"60"});
  auto opened = platform::OpenProcess(miner.Pid());
  ASSERT_TRUE(opened);
  const int64_t created = opened->CreationTime().value_or(0);
  auto add_miner_row = [&] {
    db_.Exec(fmt::format(
        "INSERT INTO miner (id, name, updated_at) VALUES (3, 'xmrig', {0}) ON CONFLICT DO "
        "NOTHING;\n"
        "INSERT INTO miner_version (id, miner_id, version, published_at, description, "
        "download_url, download_size) VALUES (1, 3, '1.0', 0, '', '', 0) ON CONFLICT DO NOTHING;\n"
        "INSERT INTO process (id, pid, miner_version_id, algorithm_combination_id, reading_id, "
        "created_at, started_at, running_at) VALUES (50, {1}, 1, 1, 1, 0, {2}, {2});\n"
        "INSERT INTO process_device (process_id, device_id) VALUES (50, 1)",
        now_, miner.Pid(), created));
  };

  struct Case {
    std::string name;
    std::string sabotage;
    std::string repair;
    std::string error;
  } cases[] = {
      {"the session", "ALTER TABLE session RENAME COLUMN ended_at TO gone",
       "ALTER TABLE session RENAME COLUMN gone TO ended_at", "failed to load user session: "},
      {"the liveness check",
       "INSERT INTO process (id, miner_version_id, algorithm_combination_id, reading_id, "
       "created_at) VALUES (60, 1, 1, 1, 0);\n"
       "CREATE TRIGGER refuse BEFORE UPDATE ON process BEGIN SELECT RAISE(FAIL, 'read-only'); END",
       "DROP TRIGGER refuse; DELETE FROM process WHERE id = 60",
       "failed to update process statuses: read-only"},
      {"the reading",
       "CREATE TRIGGER refuse BEFORE INSERT ON reading BEGIN SELECT RAISE(FAIL, 'full'); END",
       "DROP TRIGGER refuse", "failed to create reading: full"},
      {"the device readings",
       "CREATE TRIGGER refuse BEFORE INSERT ON device_reading BEGIN SELECT RAISE(FAIL, 'full'); "
       "END",
       "DROP TRIGGER refuse", "failed to update devices: "},
      {"the pools' stamp", "ALTER TABLE pool RENAME COLUMN updated_at TO gone",
       "ALTER TABLE pool RENAME COLUMN gone TO updated_at",
       "failed to determine pools last updated at: "},
      {"the rewards' stamp",
       "ALTER TABLE coin_algorithm_profitability RENAME COLUMN updated_at TO gone",
       "ALTER TABLE coin_algorithm_profitability RENAME COLUMN gone TO updated_at",
       "failed to determine coin algorithm profitabilities last updated at: "},
      {"the balance's stamp", "ALTER TABLE balance RENAME COLUMN updated_at TO gone",
       "ALTER TABLE balance RENAME COLUMN gone TO updated_at",
       "failed to determine balance last updated at: "},
      {"the rates' stamp", "ALTER TABLE currency_rate RENAME COLUMN updated_at TO gone",
       "ALTER TABLE currency_rate RENAME COLUMN gone TO updated_at",
       "failed to determine currency rates last updated at: "},
      {"the running processes", "ALTER TABLE process_device RENAME COLUMN fan_speed TO gone",
       "ALTER TABLE process_device RENAME COLUMN gone TO fan_speed",
       "failed to determine running processes: "},
      {"stopping the surplus",
       "CREATE TRIGGER refuse BEFORE UPDATE OF stopped_at ON process "
       "BEGIN SELECT RAISE(FAIL, 'read-only'); END",
       "DROP TRIGGER refuse", "failed to stop processes: failed to update process: read-only"},
  };
  add_miner_row();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec(c.sabotage);
    now_ += 5 * kSecond;
    auto failed = Step();
    db_.Exec(c.repair);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), testing::StartsWith(c.error));
    // An ended pass neither reports nor stops anything.
    EXPECT_TRUE(service_.Requests(ServiceEndpoint::kHeartbeat).empty());
    EXPECT_EQ(miner.Wait(0ms), -1) << "the running process was stopped";
  }
}

TEST_F(StepTest, SoftStepsOfTheHardwareAndTheMinersLetThePassGoOn) {
  LogIn();
  ASSERT_TRUE(Step());
  // The hardware cannot be read: a reading without devices is stored.
  app_->detection.display.pci_devices_root = (work_.Path() / "no-such-folder").string();
  ASSERT_TRUE(Step());
  EXPECT_THAT(LogLines(), Contains(testing::StartsWith("failed to get system device readings: ")));
  EXPECT_THAT(Rows("SELECT count(*) FROM device_reading WHERE reading_id = "
                   "(SELECT max(id) FROM reading)"),
              ElementsAre("0"));
  app_->detection.display.pci_devices_root = pci_.Root();

  // The miners cannot be read (their combinations' elements are gone from
  // the store): no rates, and the pass goes on.
  testing_support::Child miner("/bin/sleep", work_.Path().string(), {}, {"60"});
  auto opened = platform::OpenProcess(miner.Pid());
  ASSERT_TRUE(opened);
  const int64_t created = opened->CreationTime().value_or(0);
  db_.Exec(fmt::format(
      "INSERT INTO miner (id, name, updated_at) VALUES (3, 'xmrig', {0}) ON CONFLICT DO NOTHING;\n"
      "INSERT INTO miner_version (id, miner_id, version, published_at, description, "
      "download_url, download_size) VALUES (1, 3, '1.0', 0, '', '', 0) ON CONFLICT DO NOTHING;\n"
      "INSERT INTO process (id, pid, miner_version_id, algorithm_combination_id, reading_id, "
      "created_at, started_at, running_at) VALUES (50, {1}, 1, 1, 1, 0, {2}, {2});\n"
      "ALTER TABLE algorithm_combination_element RENAME COLUMN `order` TO gone",
      now_, miner.Pid(), created));
  now_ += 5 * kSecond;
  ASSERT_TRUE(Step());
  EXPECT_THAT(LogLines(), Contains(testing::StartsWith("failed to get process-device readings: ")));
  db_.Exec("ALTER TABLE algorithm_combination_element RENAME COLUMN gone TO `order`");
}

}  // namespace
