// The daemon as a real process: its working folder, its database after the
// start, the fatal lines of a failed start, and its passes.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "common/log.h"
#include "daemon/settings.h"
#include "daemon/version.h"
#include "daemon/store/migrate/migrate.h"
#include "daemon/store/sql/sqlite.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/miner/fake_miner.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/fakes/sleep/fake_sleep_manager.h"
#include "tests/support/child.h"
#include "tests/support/db.h"
#include "tests/support/machine_lock.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::Child;
using testing_support::ProcessState;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr char kWebUi[] = "Web UI: http://localhost:8080";

// The environment of a daemon that stays in the folder it is started in
// and reports to nobody, unless a test says otherwise.
std::map<std::string, std::string> BaseEnv() {
  return {{"ProgramFiles", "/no-such-prefix"}, {"TOLVANE_REPORT_DSN", ""}};
}

std::vector<std::string> Rows(const std::string& db_path, const std::string& query) {
  return testing_support::FileRows(db_path, query);
}

// Every row of every table, for before/after comparisons.
std::vector<std::string> Dump(const std::string& db_path) {
  std::vector<std::string> all;
  for (const std::string& table :
       Rows(db_path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const std::string& row : Rows(db_path, "SELECT * FROM `" + table + "` ORDER BY 1")) {
      all.push_back(table + ": " + row);
    }
  }
  return all;
}

// Starts the daemon and waits until it has built its App.
std::unique_ptr<Child> StartDaemon(const std::string& cwd,
                                   std::map<std::string, std::string> env = BaseEnv()) {
  auto child = std::make_unique<Child>(TOLVANED_PATH, cwd, env);
  EXPECT_TRUE(child->WaitForLine(kWebUi, 20s)) << testing::PrintToString(child->Lines());
  return child;
}

TEST(StartupTest, FreshFolderIsMigratedAndSeededAndASecondStartChangesNothing) {
  TempDir dir;
  auto daemon = StartDaemon(dir.Path());
  daemon->Signal(SIGKILL);
  daemon->Wait(10s);
  std::string db = dir.File("tolvaned.db");

  EXPECT_THAT(Rows(db, "SELECT group_concat(id || ':' || name, ',') FROM coin"),
              ElementsAre("1:xmr,2:rvn,3:erg,4:nexa,5:iron,6:cfx,7:zeph,8:kls,9:pyi,10:xna,"
                          "11:clore,12:xel,13:sal,14:blocx"));
  EXPECT_THAT(Rows(db, "SELECT group_concat(id || ':' || name, ',') FROM algorithm"),
              ElementsAre("1:randomx,2:kawpow,3:autolykos2,4:nexapow,5:fishhash,6:octopus,"
                          "7:karlsenhashv2,8:pyrinhashv2,9:xelishashv2"));
  EXPECT_THAT(Rows(db,
                   "SELECT group_concat(id || '=' || coin_id || '/' || algorithm_id, ',') "
                   "FROM (SELECT * FROM coin_algorithm ORDER BY id)"),
              ElementsAre("1=1/1,2=2/2,3=3/3,4=4/4,5=5/5,6=6/6,7=7/1,8=8/7,9=9/8,10=10/2,11=11/2,"
                          "12=12/9,13=13/1,14=14/3"));
  EXPECT_THAT(Rows(db,
                   "SELECT count(*), sum(algorithm_combination_id = coin_algorithm_id), "
                   "sum(`order` = 0) FROM algorithm_combination_element"),
              ElementsAre("14|14|14"));
  EXPECT_THAT(Rows(db, "SELECT count(*) FROM algorithm_combination"), ElementsAre("14"));
  EXPECT_THAT(Rows(db, "SELECT group_concat(id || ':' || name, ',') FROM device_type"),
              ElementsAre("1:cpu,2:gpu"));
  EXPECT_THAT(Rows(db, "SELECT group_concat(id || ':' || name, ',') FROM vendor"),
              ElementsAre("1:amd,2:nvidia,3:intel"));
  EXPECT_THAT(Rows(db, "SELECT group_concat(id || ':' || name, ',') FROM bus"),
              ElementsAre("1:cpu,2:pci"));
  EXPECT_THAT(Rows(db,
                   "SELECT group_concat(id || '=' || device_type_id || '/' || vendor_id, ',')"
                   " FROM (SELECT * FROM device_family ORDER BY id)"),
              ElementsAre("101=1/1,103=1/3,201=2/1,202=2/2,203=2/3"));
  EXPECT_THAT(Rows(db, "SELECT group_concat(name, ',') FROM (SELECT * FROM currency ORDER BY id)"),
              ElementsAre("btc,usd,eur,gbp,sek,jpy,try,inr,cny,rub,uah,byn,kzt"));
  EXPECT_THAT(Rows(db, "SELECT count(*) FROM miner"), ElementsAre("0"));

  auto before = Dump(db);
  auto again = StartDaemon(dir.Path());
  again->Signal(SIGKILL);
  again->Wait(10s);
  EXPECT_EQ(Dump(db), before);
}

TEST(StartupTest, ChangedCatalogueRowIsLeftAsItIs) {
  TempDir dir;
  StartDaemon(dir.Path());
  std::string db = dir.File("tolvaned.db");
  Rows(db, "UPDATE coin SET name = 'monero' WHERE id = 1");
  Rows(db, "DELETE FROM algorithm_combination_element WHERE algorithm_combination_id = 2");
  StartDaemon(dir.Path());
  EXPECT_THAT(Rows(db, "SELECT name FROM coin WHERE id = 1"), ElementsAre("monero"));
  EXPECT_THAT(Rows(db,
                   "SELECT count(*) FROM algorithm_combination_element WHERE "
                   "algorithm_combination_id = 2"),
              ElementsAre("0"));
}

TEST(StartupTest, SeedingConflictEndsTheStart) {
  TempDir dir;
  {
    auto db = store::sql::Database::Open(dir.File("tolvaned.db"));
    tolvane::log::SetSinkForTesting([](std::string_view) {});
    ASSERT_TRUE(store::migrate::UpEmbedded(**db).has_value());
    tolvane::log::SetSinkForTesting(nullptr);
    ASSERT_TRUE((*db)->Exec("INSERT INTO vendor (id, name) VALUES (9, 'amd')").has_value());
  }
  Child daemon(TOLVANED_PATH, dir.Path(), BaseEnv());
  EXPECT_EQ(daemon.Wait(20s), 1);
  EXPECT_THAT(daemon.Lines(),
              testing::Contains("failed to create app: failed to initialize database: failed to "
                                "update vendors: store: constraint failed: UNIQUE constraint "
                                "failed: vendor.name"));
}

TEST(StartupTest, WorkingFolderUnderAppDataMustExist) {
  TempDir app_data;
  std::map<std::string, std::string> env = BaseEnv();
  env["ProgramFiles"] = "/";  // a prefix of every absolute path
  env["AppData"] = app_data.Path().string();
  {
    Child daemon(TOLVANED_PATH, "/", env);
    EXPECT_EQ(daemon.Wait(20s), 1);
    auto lines = daemon.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(),
                testing::StartsWith("failed to create app: failed to change directory: "));
  }
  std::filesystem::create_directory(app_data.Path() / "Tolvane");
  auto daemon = StartDaemon("/", env);
  EXPECT_TRUE(std::filesystem::exists(app_data.Path() / "Tolvane" / "tolvaned.db"));
}

TEST(StartupTest, DamagedDatabaseEndsTheStartAndIsLeftAsItWas) {
  TempDir dir;
  {
    std::ofstream f(dir.File("tolvaned.db"));
    f << "these are not the bytes of a database\n";
  }
  Child daemon(TOLVANED_PATH, dir.Path(), BaseEnv());
  EXPECT_EQ(daemon.Wait(20s), 1);
  EXPECT_THAT(daemon.Lines(), testing::Contains("failed to create app: failed to run migrations: "
                                                "file is not a database"));
  std::ifstream f(dir.File("tolvaned.db"));
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "these are not the bytes of a database\n");
}

// Holds 127.0.0.1:8080 while it lives. The daemons of other tests take it
// for a moment each, so it waits its turn; a program that keeps it takes
// the port all the same.
class PortHolder {
 public:
  PortHolder() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    listen(fd_, 1);
  }
  ~PortHolder() { close(fd_); }

 private:
  int fd_;
};

TEST(StartupTest, TakenPortIsReportedAndTheDaemonRunsOn) {
  PortHolder port;
  TempDir dir;
  auto daemon = StartDaemon(dir.Path());
  auto lines = daemon->Lines();
  if (std::find(lines.begin(), lines.end(), kWebUi) != lines.end()) {
    GTEST_SKIP() << "another program let go of port 8080 while the daemon started";
  }
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith(
                         "Web UI: http://localhost:8080 is not available: listen tcp "
                         "127.0.0.1:8080: bind: ")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(daemon->Wait(0ms), -1) << "still running";
}

// A browser may try [::1] first for "localhost". Another program that holds
// [::1]:8080 while the daemon has 127.0.0.1:8080 would get what the user
// types into the page: the daemon says so as for a taken IPv4 port, and
// names the page by the address that is its own.
TEST(StartupTest, AnIpv6LoopbackHeldByAnotherProgramIsReported) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int only = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  addr.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    GTEST_SKIP() << "no IPv6 loopback here, or [::1]:8080 is taken already";
  }
  TempDir dir;
  auto daemon = StartDaemon(dir.Path());
  EXPECT_TRUE(daemon->WaitForLine("Web UI: http://127.0.0.1:8080", 10s))
      << testing::PrintToString(daemon->Lines());
  auto lines = daemon->Lines();
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith(
                         "Web UI: http://localhost:8080 is not available: listen tcp "
                         "[::1]:8080: bind: ")));
  EXPECT_THAT(lines, testing::Not(testing::Contains(kWebUi)));
  EXPECT_EQ(daemon->Wait(0ms), -1) << "still running";
  close(fd);
}

// A machine without an IPv6 loopback is served on 127.0.0.1 with nothing
// to say about it. Shown on a network of the test's own, whose loopback
// loses its IPv6 address.
TEST(StartupTest, WithoutAnIpv6LoopbackTheDaemonSaysNothingOfIt) {
  struct stat own {}, first {};
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &first) != 0 ||
      own.st_ino == first.st_ino) {
    GTEST_SKIP() << "not on a network of this test's own";
  }
  const char* setting = "/proc/sys/net/ipv6/conf/lo/disable_ipv6";
  if (!(std::ofstream(setting) << "1\n")) GTEST_SKIP() << "IPv6 cannot be turned off here";
  TempDir dir;
  auto daemon = StartDaemon(dir.Path());
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(daemon->Lines(), testing::Contains(kWebUi));
  EXPECT_FALSE(daemon->WaitForLine("is not available", 0ms))
      << testing::PrintToString(daemon->Lines());
  std::ofstream(setting) << "0\n";
}

TEST(StartupTest, SecondDaemonInTheSameFolderEndsAtOnceAndChangesNothing) {
  TempDir dir;
  std::string db = dir.File("tolvaned.db");
  auto first = StartDaemon(dir.Path());
  auto before = Dump(db);

  Child second(TOLVANED_PATH, dir.Path(), BaseEnv());
  EXPECT_EQ(second.Wait(20s), 1);
  std::string folder = std::filesystem::canonical(dir.Path()).string();
  EXPECT_THAT(second.Lines(),
              ElementsAre("failed to create app: another daemon runs in " + folder));
  EXPECT_EQ(first->Wait(0ms), -1) << "the first one runs on";
  EXPECT_EQ(Dump(db), before);

  // The lock goes with its holder, however that ends.
  first->Signal(SIGKILL);
  first->Wait(10s);
  auto third = StartDaemon(dir.Path());
  EXPECT_EQ(third->Wait(0ms), -1);
}

TEST(StartupTest, TwoDaemonsStartedTogetherOnAFreshFolderGiveOneDaemon) {
  TempDir dir;
  Child a(TOLVANED_PATH, dir.Path(), BaseEnv());
  Child b(TOLVANED_PATH, dir.Path(), BaseEnv());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int ended_a = -1, ended_b = -1;
  while (ended_a == -1 && ended_b == -1 && std::chrono::steady_clock::now() < deadline) {
    ended_a = a.Wait(50ms);
    ended_b = b.Wait(50ms);
  }
  ASSERT_TRUE(ended_a == 1 || ended_b == 1) << "one of them ends";
  Child& survivor = ended_a == 1 ? b : a;
  EXPECT_TRUE(survivor.WaitForLine(kWebUi, 20s)) << testing::PrintToString(survivor.Lines());
  EXPECT_EQ(survivor.Wait(0ms), -1);
  survivor.Signal(SIGKILL);
  survivor.Wait(10s);
  std::string db = dir.File("tolvaned.db");
  EXPECT_THAT(Rows(db,
                   "SELECT count(*), count(DISTINCT version_id), max(version_id) FROM "
                   "goose_db_version"),
              ElementsAre("17|17|16"));
}

TEST(StartupTest, DatabaseFilesAreForTheUserAlone) {
  for (bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "database of an earlier run, readable by all" : "fresh folder");
    TempDir dir;
    std::string db = dir.File("tolvaned.db");
    if (earlier_run) {
      Rows(db, "CREATE TABLE earlier (id INTEGER)");
      ASSERT_EQ(chmod(db.c_str(), 0644), 0);
    }
    auto daemon = StartDaemon(dir.Path());
    for (const char* name :
         {"tolvaned.db", "tolvaned.db-wal", "tolvaned.db-shm", "tolvaned.lock"}) {
      struct stat st {};
      ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600) << name;
    }
  }
}

TEST(StartupTest, KeepAwakeIsAskedForAtStartAndHeldWhileTheDaemonRuns) {
  fakes::FakeSleepManager manager;
  std::map<std::string, std::string> env = BaseEnv();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = manager.Address();
  TempDir dir;
  auto daemon = StartDaemon(dir.Path(), env);
  EXPECT_THAT(manager.WaitForInhibitions(1, 5s), ElementsAre(fakes::FakeSleepManager::Inhibition{
                                                     "sleep", "tolvaned", "Mining", "block"}));
  EXPECT_TRUE(manager.LockHeld());
  daemon->Signal(SIGKILL);
  daemon->Wait(10s);
  EXPECT_TRUE(manager.WaitForRelease(5s)) << "the lock ends with the daemon";
}

TEST(StartupTest, RefusedKeepAwakeEndsTheStart) {
  fakes::FakeSleepManager manager(fakes::FakeSleepManager::Answer::kRefuse);
  std::map<std::string, std::string> env = BaseEnv();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = manager.Address();
  TempDir dir;
  Child daemon(TOLVANED_PATH, dir.Path(), env);
  EXPECT_EQ(daemon.Wait(20s), 1);
  EXPECT_THAT(
      daemon.Lines(),
      testing::Contains("failed to create app: failed to set up stay awake: inhibit sleep: " +
                        std::string(fakes::FakeSleepManager::kRefusal) + ": Permission denied"));
}

// A collector of error reports on loopback.
class FakeCollector {
 public:
  FakeCollector() {
    server_.Post(R"(/api/(\d+)/envelope/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   envelopes_.push_back(req.body);
                   res.status = 200;
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCollector() {
    server_.stop();
    thread_.join();
  }
  std::string Dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/15";
  }
  std::vector<std::string> Envelopes() {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> envelopes_;
};

TEST(MainLoopTest, FailingPassIsLoggedReportedAndFollowedFiveSecondsLater) {
  FakeCollector collector;
  TempDir dir;
  std::map<std::string, std::string> env = BaseEnv();
  env["TOLVANE_REPORT_DSN"] = collector.Dsn();
  auto daemon = StartDaemon(dir.Path(), env);
  // Break the session table under the running daemon: every pass fails now.
  Rows(dir.File("tolvaned.db"), "ALTER TABLE session RENAME TO session_gone");
  ASSERT_TRUE(daemon->WaitForLine("failed to step: ", 10s));
  auto first = std::chrono::steady_clock::now();
  auto failures = [&] {
    int n = 0;
    for (const auto& l : daemon->Lines()) n += l.starts_with("failed to step: ");
    return n;
  };
  while (failures() < 2 && std::chrono::steady_clock::now() - first < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_EQ(failures(), 2);
  EXPECT_GE(gap, 4900ms);
  EXPECT_LE(gap, 6500ms);
  EXPECT_THAT(daemon->Lines(),
              testing::Contains("failed to step: failed to load user session: no such table: "
                                "session"));
  for (int i = 0; i < 100 && collector.Envelopes().size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  auto envelopes = collector.Envelopes();
  ASSERT_GE(envelopes.size(), 1u);
  EXPECT_THAT(envelopes[0], HasSubstr("failed to load user session: no such table: session"));
  EXPECT_THAT(envelopes[0], HasSubstr("5.0.39"));
}

// A migrated database at `db` whose session holds `token` as written before
// sealing existed.
void LoggedInDatabase(const std::string& db, const std::string& token) {
  {
    auto database = store::sql::Database::Open(db);
    tolvane::log::SetSinkForTesting([](std::string_view) {});
    ASSERT_TRUE(store::migrate::UpEmbedded(**database).has_value());
    tolvane::log::SetSinkForTesting(nullptr);
  }
  Rows(db, "INSERT INTO user (id, username, created_at) VALUES (1, 'u', 0)");
  Rows(db, fmt::format("INSERT INTO session (user_id, created_at, auth_token) VALUES (1, 0, '{}')",
                       token));
}

// A machine without graphics cards or network adapters, for a daemon that
// runs its passes.
class BareMachine {
 public:
  BareMachine() {
    std::filesystem::create_directories(dir_.Path() / "sys/class/net");
    std::filesystem::create_directories(dir_.Path() / "proc/sys/kernel");
    std::ofstream(dir_.Path() / "proc/sys/kernel/hostname") << "rig-01\n";
    std::filesystem::create_directories(dir_.Path() / "pci");
  }
  void AddTo(std::map<std::string, std::string>& env) const {
    env["TOLVANE_SYSTEM_ROOT"] = dir_.Path().string();
    env["TOLVANE_PCI_DEVICES_DIR"] = (dir_.Path() / "pci").string();
  }

 private:
  TempDir dir_;
};

TEST(MainLoopTest, AServiceReplyInAFailedPassIsLoggedOnItsOwnLineAndCut) {
  TempDir dir;
  fakes::FakeService service;
  LoggedInDatabase(dir.File("tolvaned.db"), service.State().token);
  service.Fail(fakes::ServiceEndpoint::kRegisterComputer, 500,
               "no\n2001/01/01 00:00:00 forged line\x1b[2J" + std::string(20000, 'z'));
  BareMachine machine;
  auto env = BaseEnv();
  env["TOLVANE_API_URL"] = service.Origin();
  env["TOLVANE_CA_FILE"] = fakes::TestAuthority::Shared().ca_file;
  machine.AddTo(env);
  auto daemon = StartDaemon(dir.Path(), env);
  ASSERT_TRUE(daemon->WaitForLine("failed to step: ", 30s))
      << testing::PrintToString(daemon->Lines());
  const std::string head =
      "failed to step: failed to register computer: failed to register computer: API request "
      "failed with status code: 500, body: no\\n2001/01/01 00:00:00 forged line\\x1b[2Jzzz";
  int failures = 0;
  for (const std::string& line : daemon->Lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    if (line.find("forged line") != std::string::npos) {
      EXPECT_TRUE(line.starts_with(head)) << line.substr(0, 300);
    }
    if (!line.starts_with("failed to step: ")) continue;
    ++failures;
    EXPECT_LE(line.size(), 4200u);
    EXPECT_TRUE(line.ends_with(" more bytes)"));
  }
  EXPECT_GE(failures, 1);
}

// A daemon logged in to the fake service on a machine without graphics
// cards or network adapters, which starts its processor miner (the fake,
// installed, without an API port) in its first pass.
class ProcessorMinerTest : public testing::Test {
 protected:
  void SetUp() override {
    LoggedInDatabase(db_, service_.State().token);
    fakes::InstallFakeMiner(miner_, "xmrig.exe");
    fakes::WriteFakeMinerScenario(miner_, {.listen = false});
    for (const auto& [name, repo] : tolvane::DefaultSettings().release_repositories) {
      releases_.Serve(repo.owner, repo.name, std::vector<fakes::FakeRelease>{});
    }
    releases_.Serve(
        "xmrig", "xmrig",
        std::vector<fakes::FakeRelease>{
            {"6.21.0", "2024-01-02T03:04:05Z", "", {{"xmrig-win64.zip", 1, "https://x"}}}});
  }

  // Starts the daemon and waits until its first pass has started the
  // miner; returns the miner's pid.
  int StartMining() {
    auto env = BaseEnv();
    env["TOLVANE_API_URL"] = service_.Origin();
    env["TOLVANE_RELEASES_API_URL"] = releases_.ApiUrl();
    env["TOLVANE_CA_FILE"] = fakes::TestAuthority::Shared().ca_file;
    machine_.AddTo(env);
    // Rows of an earlier daemon in this folder are not this one's.
    const std::string before = Rows(db_, "SELECT ifnull(max(id), 0) FROM process")[0];
    daemon_ = StartDaemon(dir_.Path(), env);
    int pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         pid == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      auto pids = Rows(db_,
                       "SELECT pid FROM process WHERE pid IS NOT NULL AND dead_at IS NULL "
                       "AND id > " +
                           before);
      if (!pids.empty()) pid = std::stoi(pids[0]);
    }
    EXPECT_GT(pid, 0) << testing::PrintToString(daemon_->Lines());
    if (pid > 0) {
      EXPECT_NE(ProcessState(pid), std::optional<char>('Z'));
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
                std::filesystem::canonical(miner_ / "xmrig.exe"));
    }
    return pid;
  }

  // StartMining for a test whose requests are for this daemon alone: it
  // must hold port 8080. 0 when it cannot.
  int StartMiningOnPort8080() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (!testing_support::WaitForFreePort(8080, 90s)) break;
      const int pid = StartMining();
      if (pid <= 0) return 0;
      if (!daemon_->WaitForLine("is not available", 0ms)) return pid;
      // Another program took the port between the two: try again.
      daemon_->Signal(SIGKILL);
      daemon_->Wait(10s);
    }
    ADD_FAILURE() << "port 8080 stays taken";
    return 0;
  }

  // Gone, or a zombie of whoever inherited it: ended either way.
  static bool Ends(int pid, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    std::optional<char> state = ProcessState(pid);
    while (state && *state != 'Z' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      state = ProcessState(pid);
    }
    return !state || *state == 'Z';
  }

  TempDir dir_;
  const std::string db_ = dir_.File("tolvaned.db");
  const std::filesystem::path miner_ = dir_.Path() / "miners/xmrig/6.21.0";
  fakes::FakeService service_;
  fakes::FakeReleases releases_;
  BareMachine machine_;
  std::unique_ptr<Child> daemon_;
};

// The miners log into logs/ under the working folder, which an
// installation (and scripts/run, scripts/demo) provides: the daemon itself
// creates no such folder.
TEST_F(ProcessorMinerTest, MinersLogIntoTheLogsFolderWhenTheWorkingFolderHasOne) {
  std::filesystem::create_directory(dir_.Path() / "logs");
  ASSERT_GT(StartMining(), 0);
  std::vector<std::filesystem::path> logs;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       logs.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "logs")) {
      logs.push_back(entry.path());
    }
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].filename().string(), testing::EndsWith("_xmr_randomx_xmrig_12000_log.txt"));
  std::ifstream log(logs[0]);
  std::string line;
  std::getline(log, line);
  EXPECT_THAT(line, testing::StartsWith("fake miner started: "));
}

TEST_F(ProcessorMinerTest, KillingTheDaemonEndsItsMiners) {
  int pid = StartMining();
  ASSERT_GT(pid, 0);
  // Nor does it make a logs/ folder for them.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "logs"));
  daemon_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(Ends(pid, 10s)) << "the miner runs on";
}

// Ctrl-C, a service manager's stop or the closing of the terminal: the
// miners are stopped as a pause stops them, their rows are completed, the store is closed (its write-ahead
// log folded back into the database) and the daemon exits with 0. A request
// that follows the first (a script passing on the Ctrl-C that reached both
// of them) does not cut the stop short.
TEST_F(ProcessorMinerTest, AStopRequestStopsTheMinersRecordsThemAndExitsCleanly) {
  const std::vector<std::vector<int>> requests = {
      {SIGTERM}, {SIGINT}, {SIGHUP}, {SIGINT, SIGTERM}};
  const std::map<int, std::string> names = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const std::vector<int>& signals : requests) {
    const std::string name = names.at(signals[0]);
    SCOPED_TRACE(testing::PrintToString(signals));
    int pid = StartMining();
    ASSERT_GT(pid, 0);
    for (int signal : signals) daemon_->Signal(signal);
    EXPECT_EQ(daemon_->Wait(10s), 0) << testing::PrintToString(daemon_->Lines());
    EXPECT_TRUE(Ends(pid, 1s)) << "the miner runs on";
    EXPECT_THAT(daemon_->Lines(),
                testing::Contains("received " + name + ": stopping the miners and the daemon"));
    EXPECT_THAT(
        Rows(db_, fmt::format("SELECT stopped_at IS NOT NULL, exit_code, exited_at IS NOT NULL, "
                              "dead_at = exited_at FROM process WHERE pid = {}",
                              pid)),
        ElementsAre("1|1|1|1"));
    EXPECT_THAT(Rows(db_, "SELECT count(*) FROM process WHERE dead_at IS NULL"), ElementsAre("0"));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("tolvaned.db-wal")));
  }
}

// `tolvaned | tee log` whose reader has gone: the daemon's next log line
// (here the cause of a refused login) finds no reader, and the daemon runs
// on with its miners and its local interface.
TEST_F(ProcessorMinerTest, AClosedLogPipeEndsNeitherTheDaemonNorItsMiners) {
  int pid = StartMiningOnPort8080();
  ASSERT_GT(pid, 0);
  daemon_->CloseStandardError();
  service_.Fail(fakes::ServiceEndpoint::kLogin, 400, R"({"non_field_errors":["no"]})");
  httplib::Client local("127.0.0.1", 8080);
  for (int i = 0; i < 2; ++i) {
    auto login = local.Post("/login", R"({"username":"u","password":"p"})", "application/json");
    ASSERT_TRUE(login) << "the daemon did not answer";
    EXPECT_EQ(login->status, 500);
  }
  auto version = local.Get("/version");
  ASSERT_TRUE(version) << "the daemon did not answer";
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(daemon_->Wait(0ms), -1) << "the daemon ended";
  EXPECT_NE(ProcessState(pid).value_or('Z'), 'Z') << "the miner ended";
}

// `tolvaned 2>&1 | less` left unscrolled: standard error is a pipe that
// nobody reads, filled by the causes of failed logins. No thread of the
// daemon waits for its reader: the local API answers throughout, and a stop
// request ends the daemon cleanly and at once.
TEST_F(ProcessorMinerTest, AStalledLogPipeHoldsUpNeitherTheLocalApiNorTheStop) {
  int pid = StartMiningOnPort8080();
  ASSERT_GT(pid, 0);
  daemon_->StallStandardError(true);
  service_.Fail(fakes::ServiceEndpoint::kLogin, 400, R"({"non_field_errors":["no"]})");
  httplib::Client local("127.0.0.1", 8080);
  local.set_read_timeout(10s);
  for (int i = 0; i < 1500; ++i) {
    auto login = local.Post("/login", R"({"username":"u","password":"p"})", "application/json");
    ASSERT_TRUE(login) << "no answer to login " << i + 1;
    ASSERT_EQ(login->status, 500);
  }
  for (const char* path : {"/version", "/devices"}) {
    auto answer = local.Get(path);
    ASSERT_TRUE(answer) << "no answer to " << path;
    EXPECT_EQ(answer->status, 200) << path;
  }
  const auto asked = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(10s), 0);
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - asked)
                                 .count()
            << " ms after SIGTERM\n";
  EXPECT_TRUE(Ends(pid, 1s)) << "the miner runs on";
  EXPECT_THAT(Rows(db_, "SELECT count(*) FROM process WHERE dead_at IS NULL"), ElementsAre("0"));
}

// After a SIGKILL of the daemon its miner dies with it, but what the miner
// started runs on in the miner's process group; the next start ends it.
TEST_F(ProcessorMinerTest, TheNextStartEndsWhatAKilledRunsMinerLeftRunning) {
  fakes::WriteFakeMinerScenario(miner_, {.listen = false, .helper = true});
  int pid = StartMining();
  ASSERT_GT(pid, 0);
  const auto pid_file = miner_ / fakes::kFakeMinerHelperFile;
  int helper = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       helper == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream(pid_file) >> helper;
  }
  ASSERT_GT(helper, 0);
  daemon_->Signal(SIGKILL);
  daemon_->Wait(10s);
  EXPECT_TRUE(Ends(pid, 10s)) << "the miner runs on";
  ASSERT_FALSE(Ends(helper, 300ms)) << "nothing was left to end";

  StartMining();
  EXPECT_TRUE(Ends(helper, 30s)) << "the killed run's helper runs on";
  // The count takes in the miner itself where nobody has collected it yet.
  EXPECT_TRUE(daemon_->WaitForLine(
      " processes left in the process group of process " + std::to_string(pid), 0ms))
      << testing::PrintToString(daemon_->Lines());
  kill(helper, SIGKILL);
}

// The daemon takes no arguments: any argument gets one usage line and exit
// status 2, before anything is created in the folder.
TEST(StartupTest, AnyArgumentPrintsTheUsageAndTouchesNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"run"}, {"", "x"}}) {
    TempDir dir;
    Child daemon(TOLVANED_PATH, dir.Path(), BaseEnv(), args);
    EXPECT_EQ(daemon.Wait(10s), 2) << args[0];
    std::vector<std::string> lines = daemon.Lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_THAT(lines[0], testing::StartsWith("usage: tolvaned"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << args[0];
  }
}

// `--version` says the version on standard output and succeeds, touching
// nothing; with anything beside it, it is the usage again.
TEST(StartupTest, VersionPrintsTheVersionAndTouchesNothing) {
  TempDir dir;
  const std::string command =
      fmt::format("cd '{}' && '{}' --version 2>&1", dir.Path().string(), TOLVANED_PATH);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, fmt::format("tolvaned {}\n", tolvane::Version));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  Child both(TOLVANED_PATH, dir.Path(), BaseEnv(), {"--version", "--help"});
  EXPECT_EQ(both.Wait(10s), 2);
}

}  // namespace
