// The pass's miner catalogue step: its schedule, log lines and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "common/http_client.h"
#include "common/log.h"
#include "daemon/app/app.h"
#include "daemon/catalogue/seed.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Time in these tests is in milliseconds and does not follow the machine's clock. The App is told
// that it started at kStart, and tests move now_ from there.
constexpr int64_t kStart = 1700000000000;
constexpr int64_t kMinute = 60 * 1000;

// SetUp builds an App on the test store, with a fake release server, a settable clock, no graphics
// cards and a captured log. A test logs in if it needs a session, sets now_, runs Step and then
// reads the number of fetches and the log lines.
class MinerCatalogueStepTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    // Makes the HTTP client accept certificates of the test authority, which has to happen before
    // the first request to the fake server.
    net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file);
    tolvane::log::SetSinkForTesting([this](std::string_view line) {
      // The sink runs on whichever thread logs, and Lines reads the same vector, so both take the
      // lock.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    tolvane::Settings settings = tolvane::DefaultSettings();
    settings.releases_api_url = releases_.ApiUrl();
    // The repositories named in the settings answer with an empty listing, so a pass works unless
    // a test replaces one.
    for (auto& [name, repo] : settings.release_repositories) {
      releases_.Serve(repo.owner, repo.name, std::vector<fakes::FakeRelease>{});
    }
    app_ = std::make_unique<App>(db_.Config().db, client_, settings, kStart);
    // The lambda reads now_ at each call, so assigning now_ is enough to move the App's time.
    app_->clock = [this] { return now_; };
    // A machine without graphics cards and with a known processor.
    app_->detection.display.pci_devices_root = no_devices_.Path().string();
    app_->detection.cpu_identity = [] {
      return platform::CpuIdentity{"GenuineIntel", std::string("Intel(R) Core(TM) i7")};
    };
    ASSERT_TRUE(app_->InitDB());
  }
  // The sink captures this fixture, so it must be gone before the members are. lines_ and mutex_
  // are declared after app_ and are destroyed before it, and a late log line would write into
  // them.
  void TearDown() override { tolvane::log::SetSinkForTesting(nullptr); }

  void LogIn() {
    // The user comes first and the session last, since the computer and the session refer to the
    // user.
    db_.Exec(
        "INSERT INTO user (id, username, created_at) VALUES (1, 'u', 0);\n"
        "INSERT INTO computer (id, created_at, user_id) VALUES (1, 0, 1);\n"
        "INSERT INTO session (user_id, created_at, auth_token) VALUES (1, 0, 'token');");
    auto computer = client_.Computer.Query().Where(store::computer::ID(1)).Only();
    ASSERT_TRUE(computer);
    // The App holds its current computer in memory, apart from the rows, so both are set.
    app_->computer.store(*computer);
  }
  // A refresh asks each miner's repository once, so the requests to one of them count the
  // refreshes.
  size_t Fetches() { return releases_.Requests("xmrig", "xmrig").size(); }
  // The log lines of this step.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      // Both the start line and the failure line of this step contain \"miners\"; lines of other
      // steps without the word are left out.
      if (line.find("miners") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  fakes::FakeReleases releases_;
  testing_support::TempDir no_devices_;
  std::unique_ptr<App> app_;
  int64_t now_ = kStart + 1000;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(MinerCatalogueStepTest, WithoutASessionNothingIsFetched) {
  // The pass itself succeeds: a missing session skips the step and is not an error.
  ASSERT_TRUE(app_->Step());
  EXPECT_EQ(Fetches(), 0u);
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(MinerCatalogueStepTest, RefreshesAtTheFirstPassAndThenHourly) {
  LogIn();
  // Stamps from before this start count as stale.
  db_.Exec("INSERT INTO miner (id, name, updated_at) VALUES (1, 'rigel', " +
           std::to_string(kStart - 1000) + ")");
  // fetches is the running total since the test began, not the number for that pass.
  struct Pass {
    int64_t at;
    size_t fetches;
  } passes[] = {
      {kStart + 1000, 1},                 // first pass: the stamp is older than the start
      {kStart + 30 * kMinute, 1},         // within the hour
      {kStart + 1000 + 60 * kMinute, 1},  // exactly an hour is not more than an hour
      {kStart + 1001 + 60 * kMinute, 2},  // more than an hour
  };
  for (const Pass& pass : passes) {
    // The first pass stamps the miners with kStart + 1000. The third is exactly 3,600,000 ms later
    // and fetches nothing, and the fourth, one millisecond on, does.
    now_ = pass.at;
    ASSERT_TRUE(app_->Step());
    EXPECT_EQ(Fetches(), pass.fetches) << pass.at - kStart;
  }
  // Two refreshes in four passes leave two lines, so a pass that finds fresh stamps logs nothing.
  EXPECT_THAT(Lines(), ElementsAre("Updating miners", "Updating miners"));
}

TEST_F(MinerCatalogueStepTest, AFailedListingIsLoggedAndThePassGoesOn) {
  LogIn();
  // Replaces the empty listing of one miner. Step must still succeed, because a failed listing is
  // logged and does not end the pass.
  releases_.Serve("rigelminer", "rigel", fakes::CannedReply::Text("down", 503));
  ASSERT_TRUE(app_->Step());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Updating miners");
  EXPECT_THAT(lines[1], HasSubstr("failed to update miners: GET "));
  EXPECT_THAT(lines[1], HasSubstr("503 Service Unavailable"));
  // The stamp moved, so the next pass within the hour does not retry.
  now_ += kMinute;
  ASSERT_TRUE(app_->Step());
  EXPECT_EQ(releases_.Requests("rigelminer", "rigel").size(), 1u);
}

TEST_F(MinerCatalogueStepTest, StampAndMatrixFailuresEndThePass) {
  LogIn();
  // The support matrix covers miners that have a stored version, so one is needed for the step to
  // reach the device family lookup.
  releases_.Serve(
      "xmrig", "xmrig",
      std::vector<fakes::FakeRelease>{{"1.0", std::nullopt, "", {{"x-win.zip", 1, "u"}}}});
  // xmrig's supports name family 103 first, so the matrix fails on its first lookup.
  db_.Exec("DELETE FROM device_family WHERE id = 103");
  auto pass = app_->Step();
  ASSERT_FALSE(pass) << testing::PrintToString(Lines());
  EXPECT_EQ(pass.error().Message(),
            "failed to update algorithm combination implementations: store: device_family not "
            "found");

  // Referring tables are dropped before the tables they refer to. With the miner table gone, the
  // next pass already fails at reading the last stamp, before any listing is asked for.
  db_.Exec(
      "DROP TABLE support;\nDROP TABLE algorithm_combination_implementation;\n"
      "DROP TABLE miner_version;\nDROP TABLE miner;");
  pass = app_->Step();
  ASSERT_FALSE(pass);
  EXPECT_THAT(pass.error().Message(), HasSubstr("failed to determine miners last updated at: "));
}

}  // namespace
}  // namespace app
