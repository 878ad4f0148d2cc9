// The real daemon, started in a fresh working folder, against every outside
// party faked at once: what a user meets from the first start to mining,
// pausing, a killed daemon and its restart; and how the daemon bears one
// party breaking at a time and comes back when the party does.
//
// The Windows build runs the same test against its tolvaned.exe under Wine
// (scripts/test-windows): the fakes stay this build's Linux programs on
// loopback, but for the miner, nvidia-smi, powershell and the cards, which
// the daemon meets as Windows programs and devices. These variables name
// them:
//   TOLVANE_E2E_DAEMON         the daemon program (default: this build's)
//   TOLVANE_E2E_RUNNER         what starts a Windows program (wine-run)
//   TOLVANE_E2E_WINDOWS_MINER  the Windows fake miner, which the archive holds
//   TOLVANE_E2E_WINDOWS_PCI    the program that plants the cards
//                              (fake_pci_devices)
//   TOLVANE_E2E_WINDOWS_TOOLS  the folders of the Windows fake nvidia-smi and
//                              powershell, separated by ':'
//   TOLVANE_E2E_SESSION_END    the Windows program that sends the daemon a
//                              logoff's window messages (end_session)
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/store/sql/sqlite.h"
#include "tests/fakes/world/fake_world.h"
#include "tests/support/child.h"
#include "tests/support/db.h"
#include "tests/support/machine_lock.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using fakes::FakeWorld;
using fakes::ServiceEndpoint;
using testing::HasSubstr;
using testing_support::Child;
using testing_support::FileRows;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr char kWebUi[] = "Web UI: http://localhost:8080";
constexpr char kPauseMining[] = R"({"command":"browser.pauseMining"})";
constexpr char kStartMining[] = R"({"command":"browser.startMining"})";
// Rows that must come through a killed daemon or a broken party unchanged
// (without the columns the daemon rewrites as it runs); beyond them, no
// table may lose a row.
constexpr const char* kKeyRows[] = {
    "SELECT id, username FROM user",
    "SELECT id, user_id, auth_token FROM session",
    "SELECT id, user_id, server_computer_id FROM computer",
    "SELECT id, miner_id, version, published_at, description, download_url, download_size "
    "FROM miner_version",
    "SELECT * FROM algorithm_combination_implementation",
    "SELECT * FROM support",
    "SELECT * FROM pool",
    "SELECT * FROM device",
    "SELECT id, miner_version_id, algorithm_combination_id, reading_id, started_at FROM process",
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The daemon under test, and the fake world it needs (see the top).
struct Target {
  std::string daemon = TOLVANED_PATH;
  std::string runner;
  std::string session_end;
  FakeWorld::Options world;
};

const Target& TheTarget() {
  static const Target target = [] {
    auto variable = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value != nullptr ? value : "");
    };
    Target out;
    if (std::string daemon = variable("TOLVANE_E2E_DAEMON"); !daemon.empty()) out.daemon = daemon;
    out.runner = variable("TOLVANE_E2E_RUNNER");
    out.session_end = variable("TOLVANE_E2E_SESSION_END");
    if (std::string miner = variable("TOLVANE_E2E_WINDOWS_MINER"); !miner.empty()) {
      FakeWorld::Options::WindowsPrograms windows;
      windows.runner = out.runner;
      windows.miner = miner;
      windows.pci_devices = variable("TOLVANE_E2E_WINDOWS_PCI");
      std::istringstream folders(variable("TOLVANE_E2E_WINDOWS_TOOLS"));
      for (std::string folder; std::getline(folders, folder, ':');) {
        windows.tool_folders.push_back(folder);
      }
      out.world.windows = std::move(windows);
    }
    return out;
  }();
  return target;
}

// How long the test waits for the daemon to reach what it reaches within a
// few passes. Only a daemon that never gets there uses it up: on a slow
// machine (a load of 20 and more) passes take longer and the test waits
// longer, but it does not fail for that.
constexpr std::chrono::seconds kProgress{180};

// Polls `condition` until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// A request to the daemon's local API, as the web interface sends it.
Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client client("localhost", 8080);
  client.set_connection_timeout(5s);
  client.set_read_timeout(60s);
  httplib::Headers headers = {{"Origin", "http://localhost:8080"}};
  std::string text = body.is_null() ? "" : body.dump();
  httplib::Result result = method == "GET"    ? client.Get(path, headers)
                           : method == "POST" ? client.Post(path, headers, text, "application/json")
                                              : client.Put(path, headers, text, "application/json");
  if (!result) return {};
  return {result->status, Json::parse(result->body, nullptr, false), result->body};
}

// The device list; empty while the daemon cannot answer it.
Json Devices() {
  Reply reply = Call("GET", "/devices");
  if (reply.status == 200 && reply.body.is_array()) return reply.body;
  std::cout << "GET /devices: " << reply.status << " " << reply.text << "\n";
  return Json::array();
}

std::vector<Json> Gpus(const Json& devices) {
  std::vector<Json> out;
  for (const Json& item : devices) {
    if (item["device"].value("type", "") == "gpu") out.push_back(item);
  }
  return out;
}

std::string StateOf(const Json& item) {
  return item.contains("state") ? item["state"].value("state", "") : "";
}

// The hash rate the device's process reports for its first algorithm; 0
// without one.
double HashrateOf(const Json& item) {
  if (!item.contains("process")) return 0;
  const Json& algorithms = item["process"]["algorithm_combination"]["algorithms"];
  if (!algorithms.is_array() || algorithms.empty()) return 0;
  const Json& reading = algorithms[0]["reading"];
  return reading.is_object() ? reading.value("hashrate", 0.0) : 0;
}

// Both cards mine, each with a reported hash rate.
bool BothCardsMine(const Json& devices) {
  std::vector<Json> gpus = Gpus(devices);
  if (gpus.size() != 2) return false;
  for (const Json& gpu : gpus) {
    if (StateOf(gpu) != "mining" || HashrateOf(gpu) <= 0) return false;
  }
  return true;
}

bool BothCardsMine() { return BothCardsMine(Devices()); }

// No device has a process.
bool NothingRuns() {
  Json devices = Devices();
  if (devices.empty()) return false;
  for (const Json& item : devices) {
    if (item.contains("process")) return false;
  }
  return true;
}

std::set<int64_t> ProcessPids(const Json& devices) {
  std::set<int64_t> pids;
  for (const Json& item : devices) {
    if (item.contains("process") && item["process"]["pid"].is_number() &&
        item["process"]["pid"].get<int64_t>() > 0) {
      pids.insert(item["process"]["pid"].get<int64_t>());
    }
  }
  return pids;
}

// The cards benchmark, with a miner started.
bool CardsBenchmark() {
  std::vector<Json> gpus = Gpus(Devices());
  return gpus.size() == 2 && StateOf(gpus[0]) == "benchmark" && !ProcessPids(Json(gpus)).empty();
}

std::map<std::string, int64_t> RowCounts(const std::string& db) {
  std::map<std::string, int64_t> counts;
  for (const std::string& table :
       FileRows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    counts[table] = std::stoll(FileRows(db, "SELECT count(*) FROM `" + table + "`")[0]);
  }
  return counts;
}

std::vector<std::string> KeyRows(const std::string& db) {
  std::vector<std::string> all;
  for (const char* query : kKeyRows) {
    for (const std::string& row : FileRows(db, std::string(query) + " ORDER BY 1")) {
      all.push_back(std::string(query) + ": " + row);
    }
  }
  return all;
}

// Every row that was there before is there after, and no table shrank.
void ExpectNoRowLost(const std::map<std::string, int64_t>& counts_before,
                     const std::vector<std::string>& key_rows_before, const std::string& db) {
  std::map<std::string, int64_t> counts_after = RowCounts(db);
  for (const auto& [table, count] : counts_before) {
    EXPECT_GE(counts_after[table], count) << table;
  }
  std::vector<std::string> key_rows_after = KeyRows(db);
  std::set<std::string> after(key_rows_after.begin(), key_rows_after.end());
  for (const std::string& row : key_rows_before) {
    EXPECT_TRUE(after.contains(row)) << "lost or changed: " << row;
  }
}

// Stores, for every candidate of every device, one finished run seen for
// longer than a benchmark lasts, with a sample past its first minute: the
// decision takes them all as passed benchmarks. The kawpow combination earns
// most on the cards, so the cards mine it. The seeded readings take ids
// below every real one: the newest reading (the highest id) stays the
// daemon's own, with its devices. With `pooled_only`, only the candidates
// of combinations whose every coin has a pool.
void SeedPassedBenchmarks(const std::string& db_path, bool pooled_only = false) {
  auto opened = store::sql::Database::Open(db_path);
  ASSERT_TRUE(opened.has_value());
  store::sql::Database& db = **opened;
  auto insert = [&](const std::string& statement) -> int64_t {
    auto done = db.Exec(statement);
    EXPECT_TRUE(done.has_value()) << statement << ": " << done.error().Message();
    return done ? done->last_insert_id : 0;
  };
  static constexpr char kPooledOnly[] =
      " WHERE NOT EXISTS (SELECT 1 FROM algorithm_combination_element AS element "
      "WHERE element.algorithm_combination_id = implementation.algorithm_combination_id "
      "AND element.coin_algorithm_id NOT IN (SELECT coin_algorithm_id FROM pool))";
  const int64_t start = NowMs() - 200000;
  int64_t next_reading =
      std::min<int64_t>(
          0, std::stoll(FileRows(db_path, "SELECT ifnull(min(id), 0) FROM reading")[0])) -
      1;
  auto add_reading = [&](int64_t timestamp, int64_t computer) {
    return insert(
        fmt::format("INSERT INTO reading (id, timestamp, computer_id) VALUES ({}, {}, {})",
                    next_reading--, timestamp, computer));
  };
  for (const std::string& row :
       FileRows(db_path,
                "SELECT device.id, device.computer_id, implementation.miner_version_id, "
                "implementation.algorithm_combination_id FROM device "
                "JOIN device_family ON device_family.device_type_id = device.type_id "
                "AND device_family.vendor_id = device.vendor_id "
                "JOIN support ON support.device_family_id = device_family.id "
                "JOIN algorithm_combination_implementation AS implementation "
                "ON implementation.id = support.algorithm_combination_implementation_id" +
                    std::string(pooled_only ? kPooledOnly : ""))) {
    int64_t device = 0, computer = 0, version = 0, combination = 0;
    ASSERT_EQ(
        std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld", &device, &computer, &version, &combination), 4)
        << row;
    int64_t started_reading = add_reading(start - 1, computer);
    int64_t process = insert(fmt::format(
        "INSERT INTO process (miner_version_id, algorithm_combination_id, reading_id, created_at, "
        "started_at, running_at, stopped_at, exited_at, dead_at) "
        "VALUES ({0}, {1}, {2}, {3}, {3}, {4}, {4}, {4}, {4})",
        version, combination, started_reading, start, start + 100000));
    int64_t process_device = insert(fmt::format(
        "INSERT INTO process_device (process_id, device_id) VALUES ({}, {})", process, device));
    int64_t sample_reading = add_reading(start + 80000, computer);
    int64_t sample = insert(fmt::format(
        "INSERT INTO process_device_reading (reading_id, process_device_id) VALUES ({}, {})",
        sample_reading, process_device));
    for (const std::string& coin_algorithm :
         FileRows(db_path, fmt::format("SELECT coin_algorithm_id FROM "
                                       "algorithm_combination_element WHERE "
                                       "algorithm_combination_id = {}",
                                       combination))) {
      insert(fmt::format(
          "INSERT INTO coin_algorithm_reading (process_device_reading_id, coin_algorithm_id, "
          "hashrate) VALUES ({}, {}, {})",
          sample, coin_algorithm, combination == 2 ? 30000000 : 1000));
    }
  }
}

class EndToEndTest : public testing::Test {
 public:
  // How a user's console or session ends under the daemon.
  enum class Ending { kConsoleClosed, kLogoff };

 protected:
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGKILL);
      daemon_->Wait(kProgress);
    }
    if (HasFailure()) {
      std::cout << "daemon log:\n";
      for (const std::string& line : Lines()) std::cout << "  " << line << "\n";
      std::cout << "error reports:\n";
      for (const auto& report : world_.collector().All()) {
        std::cout << "  " << report.body.substr(0, 2000) << "\n";
      }
    }
  }

  std::string Db() const { return (folder_ / "tolvaned.db").string(); }

  // A daemon started in the test's working folder, as a user would start it.
  std::unique_ptr<Child> Launch() {
    std::map<std::string, std::string> env = world_.Environment();
    env["ProgramFiles"] = "/no-such-prefix";
    const Target& target = TheTarget();
    if (target.runner.empty()) return std::make_unique<Child>(target.daemon, folder_.string(), env);
    return std::make_unique<Child>(target.runner, folder_.string(), env,
                                   std::vector<std::string>{target.daemon});
  }

  // Starts the daemon in the test's folder and waits for its web interface.
  void Start() {
    if (daemon_) {
      for (std::string& line : daemon_->Lines()) lines_.push_back(std::move(line));
    }
    ASSERT_TRUE(testing_support::WaitForFreePort(12000, kProgress)) << "port 12000 stays taken";
    // Daemons of other test runs on this machine take the port for a while;
    // the test's daemon must own it, or its requests would reach another.
    for (auto deadline = std::chrono::steady_clock::now() + 150s;;) {
      daemon_ = Launch();
      ASSERT_TRUE(daemon_->WaitForLine(kWebUi, kProgress))
          << testing::PrintToString(daemon_->Lines());
      // A port it cannot take is said on that same line.
      if (!daemon_->WaitForLine("is not available", 0ms)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "port 8080 stays taken";
      daemon_->Signal(SIGKILL);
      daemon_->Wait(kProgress);
      std::this_thread::sleep_for(1s);
    }
  }

  void Kill() {
    daemon_->Signal(SIGKILL);
    EXPECT_EQ(daemon_->Wait(kProgress), 128 + SIGKILL);
  }

  // The stop request the daemon names for `ending`.
  static std::string RequestFor(Ending ending) {
    if (TheTarget().runner.empty()) return ending == Ending::kLogoff ? "SIGTERM" : "SIGHUP";
    return ending == Ending::kLogoff ? "WM_ENDSESSION (logoff)" : "CTRL_CLOSE_EVENT";
  }

  // On Windows a logoff's window messages or the console host's close
  // event; elsewhere a shutdown's SIGTERM or a closed terminal's SIGHUP.
  void EndSession(Ending ending) {
    const Target& target = TheTarget();
    if (target.runner.empty()) {
      daemon_->Signal(ending == Ending::kLogoff ? SIGTERM : SIGHUP);
      return;
    }
    ASSERT_FALSE(target.session_end.empty()) << "TOLVANE_E2E_SESSION_END is not set";
    const bool logoff = ending == Ending::kLogoff;
    Child sender(target.runner, folder_.string(), {},
                 {target.session_end, logoff ? "logoff" : "console-close"});
    EXPECT_EQ(sender.Wait(kProgress), 0) << testing::PrintToString(sender.Lines());
    EXPECT_TRUE(sender.WaitForLine(logoff ? "session ended for 1 window(s): may end"
                                          : "console closed for 1 process(es)",
                                   0ms))
        << testing::PrintToString(sender.Lines());
  }

  // Ends the session and waits for the daemon's end: its exit status, and
  // how long it took written for the record.
  int EndSessionAndWait(Ending ending) {
    const auto sent = std::chrono::steady_clock::now();
    EndSession(ending);
    int status = daemon_->Wait(kProgress);
    std::cout << "the daemon ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms after the session's end was sent\n";
    return status;
  }

  void Login() {
    fakes::ServiceAccount account = world_.Account();
    Reply reply =
        Call("POST", "/login",
             {{"username", account.username}, {"password", account.password}, {"secret", ""}});
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
  }

  // Logged in, the passes done that need the service, both cards mining
  // from seeded benchmarks.
  void StartMining() {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_TRUE(Eventually([&] { return FileRows(Db(), "SELECT 1 FROM support LIMIT 1").size(); },
                           kProgress));
    ASSERT_TRUE(Eventually([&] { return Gpus(Devices()).size() == 2; }, kProgress));
    ASSERT_NO_FATAL_FAILURE(SeedPassedBenchmarks(Db()));
    ASSERT_TRUE(Eventually([] { return BothCardsMine(); }, kProgress)) << Devices().dump(1);
  }

  // Every line of every daemon of the test so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> all = lines_;
    if (daemon_) {
      for (std::string& line : daemon_->Lines()) all.push_back(std::move(line));
    }
    return all;
  }

  bool LogHas(const std::string& text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  bool StillRunning() { return daemon_->Wait(0ms) == -1; }

  // No miner of this test runs (the daemon's pids are Windows ones under
  // Wine: the host's processes are looked at instead).
  bool MinersGone() { return world_.RunningMiners().empty(); }

  // The processor's miner serves on the fixed port 12000, which tests of
  // other build folders on this machine take as well.
  testing_support::MachineLock processor_port_{"port-12000"};
  FakeWorld world_{TheTarget().world};
  TempDir dir_;
  // The daemon's working folder.
  fs::path folder_ = dir_.Path();
  std::unique_ptr<Child> daemon_;
  std::vector<std::string> lines_;
};

TEST_F(EndToEndTest, FromFreshStartToMiningPausingAndARestartAfterSigkill) {
  // 1. A fresh start: migrated, seeded, answering, and without a session no
  // pass asks anything of the service.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_THAT(FileRows(Db(), "SELECT max(version_id) FROM goose_db_version"),
              testing::ElementsAre("16"));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM coin"), testing::ElementsAre("14"));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM algorithm_combination"),
              testing::ElementsAre("14"));
  Reply pause = Call("GET", "/pause");
  EXPECT_EQ(pause.status, 200);
  EXPECT_EQ(pause.body, Json({{"pause", false}}));
  EXPECT_EQ(Call("GET", "/devices").status, 401);
  std::this_thread::sleep_for(1s);
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM computer"), testing::ElementsAre("0"));
  EXPECT_TRUE(world_.service().Requests().empty());

  // 2. The login through the local API stores the user and a session whose
  // token is sealed; the next passes register the computer and fetch what
  // the decision needs.
  fakes::ServiceAccount account = world_.Account();
  Reply refused = Call("POST", "/login",
                       {{"username", account.username}, {"password", "wrong"}, {"secret", ""}});
  EXPECT_NE(refused.status, 200);
  EXPECT_THAT(refused.text, HasSubstr("Unable to log in with provided credentials."));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM session"), testing::ElementsAre("0"));
  ASSERT_NO_FATAL_FAILURE(Login());
  EXPECT_THAT(FileRows(Db(), "SELECT username FROM user"), testing::ElementsAre(account.username));
  std::vector<std::string> tokens = FileRows(Db(), "SELECT auth_token FROM session");
  ASSERT_EQ(tokens.size(), 1u);
  const std::string token = world_.service().State().token;
  EXPECT_THAT(tokens[0], testing::Not(HasSubstr(token))) << "stored in the clear";
  EXPECT_EQ(world_.service().Requests()[0].path, fakes::PathOf(ServiceEndpoint::kLogin))
      << "nothing went to the service before the logins";

  fakes::FakeService& service = world_.service();
  for (ServiceEndpoint endpoint :
       {ServiceEndpoint::kRegisterComputer, ServiceEndpoint::kComputerName,
        ServiceEndpoint::kMiningSettings, ServiceEndpoint::kBalance, ServiceEndpoint::kRates,
        ServiceEndpoint::kCountry}) {
    EXPECT_TRUE(
        service.server().WaitFor(fakes::MethodOf(endpoint), fakes::PathOf(endpoint), 1, kProgress))
        << fakes::PathOf(endpoint);
  }
  for (const std::string& miner : FakeWorld::MinerNames()) {
    EXPECT_TRUE(Eventually(
        [&] { return !world_.releases().Requests("tolvane-fakes", miner).empty(); }, kProgress))
        << miner;
  }
  EXPECT_TRUE(Eventually([&] { return !FileRows(Db(), "SELECT 1 FROM support LIMIT 1").empty(); },
                         kProgress));
  EXPECT_THAT(FileRows(Db(), "SELECT server_computer_id FROM computer"),
              testing::ElementsAre(std::to_string(service.State().computer_id)));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM pool"), testing::ElementsAre("2"));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM miner_version"), testing::ElementsAre("4"));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) > 0 FROM coin_algorithm_profitability"),
              testing::ElementsAre("1"));
  EXPECT_EQ(Call("GET", "/balance").status, 200);
  EXPECT_EQ(Call("GET", "/currency-rates").status, 200);

  // 3. The daemon downloads the fake miner, installs it and benchmarks the
  // cards with it; seeded benchmarks for every candidate then let it mine.
  ASSERT_TRUE(Eventually(CardsBenchmark, kProgress)) << Devices().dump(1);
  EXPECT_TRUE(world_.files().Server().WaitFor("GET", "/fake-miner-win64.zip", 1, 1s));
  Json benchmarking = Gpus(Devices())[0];
  const std::string miner = benchmarking["process"]["miner_version"]["miner"]["name"];
  const std::string version = benchmarking["process"]["miner_version"]["version"];
  EXPECT_TRUE(fs::is_directory(folder_ / "miners" / miner / version)) << miner << version;
  EXPECT_GT(benchmarking["state"].value("benchmark_total_tests", 0), 0);

  ASSERT_NO_FATAL_FAILURE(SeedPassedBenchmarks(Db()));
  ASSERT_TRUE(Eventually([] { return BothCardsMine(); }, kProgress)) << Devices().dump(1);

  // 4. The service's websocket pauses and resumes; so does the local API
  // (after the monitoring report, which must find the cards mining).
  ASSERT_TRUE(world_.websocket().WaitForOpenConnections(1, kProgress));
  auto pause_and_resume = [&](const std::string& how, const std::function<void(bool)>& pause) {
    SCOPED_TRACE(how);
    ASSERT_FALSE(ProcessPids(Devices()).empty());
    ASSERT_FALSE(MinersGone());
    ASSERT_NO_FATAL_FAILURE(pause(true));
    EXPECT_TRUE(Eventually(NothingRuns, kProgress)) << Devices().dump(1);
    EXPECT_TRUE(Eventually([&] { return MinersGone(); }, kProgress));
    EXPECT_EQ(Call("GET", "/pause").body, Json({{"pause", true}}));
    ASSERT_NO_FATAL_FAILURE(pause(false));
    EXPECT_TRUE(Eventually([] { return BothCardsMine(); }, kProgress)) << Devices().dump(1);
    EXPECT_EQ(Call("GET", "/pause").body, Json({{"pause", false}}));
  };
  pause_and_resume("websocket", [&](bool paused) {
    ASSERT_TRUE(world_.websocket().SendText(paused ? kPauseMining : kStartMining));
  });

  // The monitoring report, a minute after the start, carries the hash
  // rates the cards mine at.
  ASSERT_TRUE(service.server().WaitFor("POST", fakes::PathOf(ServiceEndpoint::kHeartbeat), 1,
                                       60s + kProgress));
  // The fake reports 25.5 and 26.5 MH/s for the two cards.
  Json heartbeat =
      Json::parse(service.Requests(ServiceEndpoint::kHeartbeat)[0].body, nullptr, false);
  EXPECT_EQ(heartbeat.value("hashrate_rvn_gpu", Json()), "52") << heartbeat.dump();
  EXPECT_EQ(heartbeat.value("stats", Json::array()).size(), 2u) << heartbeat.dump();

  pause_and_resume("PUT /pause", [&](bool paused) {
    Reply reply = Call("PUT", "/pause", {{"pause", paused}});
    ASSERT_EQ(reply.status / 100, 2) << reply.text;
  });

  // 5. SIGKILL: the miners die with the daemon; a restart in the same folder
  // keeps every row and mines again.
  std::set<int64_t> pids = ProcessPids(Devices());
  ASSERT_FALSE(pids.empty());
  ASSERT_FALSE(MinersGone());
  Kill();
  EXPECT_TRUE(Eventually([&] { return MinersGone(); }, kProgress)) << "the miners run on";
  const std::map<std::string, int64_t> counts = RowCounts(Db());
  const std::vector<std::string> key_rows = KeyRows(Db());
  ASSERT_NO_FATAL_FAILURE(Start());
  // Until its first pass has checked them, the restarted daemon still lists
  // the killed run's miners with their last hash rates: only miners it
  // started itself show that it mines again.
  std::set<int64_t> restarted;
  EXPECT_TRUE(Eventually(
      [&] {
        Json devices = Devices();
        restarted = ProcessPids(devices);
        return BothCardsMine(devices) &&
               std::ranges::none_of(restarted, [&](int64_t pid) { return pids.contains(pid); });
      },
      kProgress))
      << Devices().dump(1);
  EXPECT_FALSE(restarted.empty());
  // The killed run's rows are dead, none of them kept as running.
  for (int64_t pid : pids) {
    EXPECT_THAT(
        FileRows(Db(), fmt::format(
                           "SELECT count(*) FROM process WHERE pid = {} AND dead_at IS NULL", pid)),
        testing::ElementsAre("0"))
        << pid;
  }
  ExpectNoRowLost(counts, key_rows, Db());
  EXPECT_TRUE(StillRunning());

  // Every call the daemon made of the outside world, and what had no fake.
  std::cout << "outside calls:\n" << world_.CallTable();
  for (const FakeWorld::Call& call : world_.Calls()) {
    EXPECT_TRUE(call.known) << call.party << " " << call.method << " " << call.path;
  }
  for (const std::string& line : Lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr(".invalid"))) << "a call went past the fakes";
  }
}

// A second daemon in the same folder ends at once and names the folder as it
// is, in a name beyond ASCII: the Windows daemon takes its folder from the
// system's wide calls and writes it in UTF-8.
TEST_F(EndToEndTest, ASecondDaemonInTheFolderEndsNamingItAndTheFirstRunsOn) {
  folder_ = dir_.Path() / "Zoë-α";
  fs::create_directory(folder_);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::unique_ptr<Child> second = Launch();
  EXPECT_EQ(second->Wait(kProgress), 1);
  const std::string named = TheTarget().world.windows ? FakeWorld::WinePath(folder_.string())
                                                      : fs::canonical(folder_).string();
  EXPECT_THAT(second->Lines(),
              testing::Contains("failed to create app: another daemon runs in " + named));
  EXPECT_TRUE(StillRunning());
  EXPECT_EQ(Call("GET", "/pause").status, 200);
}

// One party breaks while the daemon mines, and comes back.
struct Breakage {
  std::string name;
  std::function<void(FakeWorld&)> breaks;
  std::function<void(FakeWorld&)> mends;
  // A line the daemon logs while the party is broken.
  std::string line;
  // How long the daemon may take to notice (a stalled party is waited for).
  std::chrono::seconds notice = 20s;
};

// Named by its name in test listings.
void PrintTo(const Breakage& breakage, std::ostream* out) { *out << breakage.name; }

constexpr ServiceEndpoint kEveryEndpoint[] = {
    ServiceEndpoint::kLogin,        ServiceEndpoint::kRegisterComputer,
    ServiceEndpoint::kComputerName, ServiceEndpoint::kMiningSettings,
    ServiceEndpoint::kBalance,      ServiceEndpoint::kHeartbeat,
    ServiceEndpoint::kRates,        ServiceEndpoint::kCountry,
    ServiceEndpoint::kLastVersion};

void Mend(FakeWorld& world) {
  for (ServiceEndpoint endpoint : kEveryEndpoint) world.service().Recover(endpoint);
}

std::vector<Breakage> Breakages() {
  fakes::FakeMinerScenario exits = FakeWorld::DefaultMinerScenario();
  exits.exit_after_ms = 0;
  exits.exit_code = 3;
  return {
      {"ServiceAnswers500",
       [](FakeWorld& world) {
         for (ServiceEndpoint endpoint : kEveryEndpoint) {
           world.service().Fail(endpoint, 500, "internal error");
         }
       },
       Mend, "failed to send computer name: "},
      {"ServiceNeverAnswers",
       [](FakeWorld& world) {
         for (ServiceEndpoint endpoint : kEveryEndpoint) world.service().Hang(endpoint);
       },
       Mend, "failed to send computer name: ", 45s},
      {"MinerExitsAtOnce",
       [exits](FakeWorld& world) {
         world.SetMinerScenario(exits);
         // The running miners were started before; new ones exit at once.
         ASSERT_EQ(Call("PUT", "/pause", {{"pause", true}}).status / 100, 2);
         ASSERT_TRUE(Eventually(NothingRuns, kProgress));
         ASSERT_EQ(Call("PUT", "/pause", {{"pause", false}}).status / 100, 2);
       },
       [](FakeWorld& world) { world.SetMinerScenario(FakeWorld::DefaultMinerScenario()); },
       "exited with code 3, been stopped: false"},
      {"NvidiaSmiHangs", [](FakeWorld& world) { world.SetNvidiaSmi("hang"); },
       [](FakeWorld& world) { world.SetNvidiaSmi(FakeWorld::TwoCardsScenario()); },
       "failed to get NVIDIA SMI devices: ", 45s},
  };
}

class BrokenPartyTest : public EndToEndTest, public testing::WithParamInterface<Breakage> {};

TEST_P(BrokenPartyTest, DaemonRunsOnLosesNoRowAndRecovers) {
  const Breakage& breakage = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartMining());
  const std::map<std::string, int64_t> counts = RowCounts(Db());
  const std::vector<std::string> key_rows = KeyRows(Db());

  ASSERT_NO_FATAL_FAILURE(breakage.breaks(world_));
  EXPECT_TRUE(Eventually([&] { return LogHas(breakage.line); }, breakage.notice + kProgress))
      << breakage.line;
  for (const std::string& line : Lines()) {
    if (line.find(breakage.line) == std::string::npos) continue;
    std::cout << "logged: " << line << "\n";
    break;
  }
  EXPECT_TRUE(StillRunning());
  ExpectNoRowLost(counts, key_rows, Db());

  breakage.mends(world_);
  // Recovered: the cards mine, and a pass that starts from now on runs
  // through without the failure.
  EXPECT_TRUE(Eventually([] { return BothCardsMine(); }, breakage.notice + kProgress))
      << Devices().dump(1);
  world_.service().ClearRequests();
  ASSERT_TRUE(world_.service().server().WaitFor(fakes::MethodOf(ServiceEndpoint::kComputerName),
                                                fakes::PathOf(ServiceEndpoint::kComputerName), 2,
                                                breakage.notice + kProgress));
  const size_t failures_after = [&] {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(breakage.line) != std::string::npos;
    return n;
  }();
  ASSERT_TRUE(world_.service().server().WaitFor(fakes::MethodOf(ServiceEndpoint::kComputerName),
                                                fakes::PathOf(ServiceEndpoint::kComputerName), 3,
                                                kProgress));
  size_t failures_now = 0;
  for (const std::string& line : Lines())
    failures_now += line.find(breakage.line) != std::string::npos;
  EXPECT_EQ(failures_now, failures_after) << "the failure goes on";
  EXPECT_TRUE(BothCardsMine()) << Devices().dump(1);
  EXPECT_TRUE(StillRunning());
  ExpectNoRowLost(counts, key_rows, Db());
}

INSTANTIATE_TEST_SUITE_P(OnePartyAtATime, BrokenPartyTest, testing::ValuesIn(Breakages()),
                         [](const testing::TestParamInfo<Breakage>& info) {
                           return info.param.name;
                         });

// A closed console or the end of the session stops the miners and completes
// their rows before the system would end the daemon (Windows gives it 5 s):
// the daemon ends by its own stop, not by its deadline that comes a second
// before.
class SessionEndTest : public EndToEndTest,
                       public testing::WithParamInterface<EndToEndTest::Ending> {};

TEST_P(SessionEndTest, StopsTheMinersAndCompletesTheirRowsInTime) {
  ASSERT_NO_FATAL_FAILURE(StartMining());
  const std::set<int64_t> pids = ProcessPids(Devices());
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(EndSessionAndWait(GetParam()), 0) << testing::PrintToString(daemon_->Lines());
  EXPECT_TRUE(LogHas(fmt::format("received {}: stopping the miners and the daemon",
                                 RequestFor(GetParam()))));
  EXPECT_FALSE(LogHas("did not stop in time"));
  EXPECT_TRUE(Eventually([&] { return MinersGone(); }, 5s)) << "the miners run on";
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM process WHERE dead_at IS NULL"),
              testing::ElementsAre("0"));
  for (int64_t pid : pids) {
    EXPECT_THAT(FileRows(Db(), fmt::format("SELECT stopped_at IS NOT NULL AND exited_at IS NOT "
                                           "NULL FROM process WHERE pid = {}",
                                           pid)),
                testing::ElementsAre("1"))
        << pid;
  }
}

INSTANTIATE_TEST_SUITE_P(ConsoleOrSession, SessionEndTest,
                         testing::Values(EndToEndTest::Ending::kConsoleClosed,
                                         EndToEndTest::Ending::kLogoff),
                         [](const auto& info) {
                           return info.param == EndToEndTest::Ending::kLogoff ? "Logoff"
                                                                              : "ConsoleClosed";
                         });

// A session that ends while a pass waits on a service that does not answer:
// the daemon does not wait for the pass past its deadline (on Windows a
// second before the system would end it), ends its miners itself and says
// so; the next start completes the rows.
TEST_F(EndToEndTest, ASessionEndDuringAHangingPassEndsTheMinersByTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartMining());
  std::string pids;
  for (int64_t pid : ProcessPids(Devices())) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
  ASSERT_FALSE(pids.empty());
  const size_t before = world_.service().Requests().size();
  for (ServiceEndpoint endpoint : kEveryEndpoint) world_.service().Hang(endpoint);
  ASSERT_TRUE(
      Eventually([&] { return world_.service().Requests().size() > before; }, kProgress));
  EXPECT_EQ(EndSessionAndWait(Ending::kLogoff), 1) << testing::PrintToString(daemon_->Lines());
  EXPECT_TRUE(LogHas("the daemon did not stop in time: exiting now"));
  EXPECT_TRUE(Eventually([&] { return MinersGone(); }, 5s)) << "the miners run on";
  for (ServiceEndpoint endpoint : kEveryEndpoint) world_.service().Recover(endpoint);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Eventually(
      [&] {
        return FileRows(Db(), "SELECT count(*) FROM process WHERE dead_at IS NULL AND pid IN (" +
                                  pids + ")")[0] == "0";
      },
      kProgress));
}

// The service pools two of the catalogue's coins (the fake world), so most
// candidates of the cards have no pool. They are passed over while that
// lasts, without a process row or a verdict, and the cards reach mining
// with no candidate set aside by hand. The candidates with a pool are given
// passed benchmarks, which spares their 90 seconds each.
TEST_F(EndToEndTest, CoinsWithoutAPoolArePassedOverAndTheCardsMine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_TRUE(Eventually([&] { return FileRows(Db(), "SELECT 1 FROM support LIMIT 1").size(); },
                         kProgress));
  ASSERT_TRUE(Eventually([&] { return Gpus(Devices()).size() == 2; }, kProgress));
  EXPECT_THAT(FileRows(Db(), "SELECT count(DISTINCT coin_algorithm_id) FROM pool"),
              testing::ElementsAre("2"));
  ASSERT_NO_FATAL_FAILURE(SeedPassedBenchmarks(Db(), true));

  ASSERT_TRUE(Eventually([] { return BothCardsMine(); }, kProgress)) << Devices().dump(1);
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM process WHERE start_error_code IS NOT NULL"),
              testing::ElementsAre("0"));

  // Mining, the passes add no row.
  const std::string processes = FileRows(Db(), "SELECT count(*) FROM process")[0];
  const int64_t reading = std::stoll(FileRows(Db(), "SELECT max(id) FROM reading")[0]);
  ASSERT_TRUE(Eventually(
      [&] { return std::stoll(FileRows(Db(), "SELECT max(id) FROM reading")[0]) >= reading + 3; },
      kProgress));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM process"), testing::ElementsAre(processes));
  EXPECT_TRUE(BothCardsMine()) << Devices().dump(1);
  EXPECT_TRUE(StillRunning());
}

// A party is out at the user's first start for a while (the fake world's
// outages, shortened from minutes to 20 seconds): once it is back, every
// device gets a miner with nothing done after the login, and no process row
// was added for the outage (none failed, none per waiting pass).
struct FirstStartOutage {
  std::string kind;
  // Begins once the login went through (the login needs the service).
  bool after_login = false;
};

void PrintTo(const FirstStartOutage& outage, std::ostream* out) { *out << outage.kind; }

class FirstStartOutageTest : public EndToEndTest,
                             public testing::WithParamInterface<FirstStartOutage> {};

TEST_P(FirstStartOutageTest, EveryDeviceRunsAMinerSoonAfterTheOutageWithNoHand) {
  constexpr auto kOutage = 20s;
  const FirstStartOutage& outage = GetParam();
  if (!outage.after_login) {
    ASSERT_TRUE(world_.Break(outage.kind, kOutage));
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Login());
  if (outage.after_login) {
    ASSERT_TRUE(world_.Break(outage.kind, kOutage));
  }
  const auto ended = std::chrono::steady_clock::now() + kOutage;

  // The cards and the processor each run a miner: its benchmark.
  auto every_device_runs = [] {
    Json devices = Devices();
    if (devices.size() < 3) return false;
    return std::all_of(devices.begin(), devices.end(), [](const Json& item) {
      return StateOf(item) == "benchmark" && item.contains("process") &&
             item["process"]["pid"].is_number() && item["process"]["pid"].get<int64_t>() > 0;
    });
  };
  ASSERT_TRUE(Eventually(every_device_runs, kOutage + kProgress)) << Devices().dump(1);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - ended);
  std::cout << outage.kind << ": every device runs a miner " << took.count()
            << " s after the outage ended; process rows: "
            << FileRows(Db(), "SELECT count(*) FROM process")[0] << "\n";
  // The install waits a minute after a failed try, the pool list and the
  // listings are asked again after a minute: well within two.
  EXPECT_LT(took, 120s + 60s) << "allowing a slow machine's passes";
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM process WHERE start_error_code IS NOT NULL "
                             "OR (dead_at IS NOT NULL AND stopped_at IS NULL)"),
              testing::ElementsAre("0"));
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM benchmark_reset"), testing::ElementsAre("0"));
  EXPECT_TRUE(StillRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Outages, FirstStartOutageTest,
    testing::Values(FirstStartOutage{"downloads-503"}, FirstStartOutage{"pools-malformed"},
                    FirstStartOutage{"pools-without-xmr"}, FirstStartOutage{"listings-503"},
                    FirstStartOutage{"service-503", true}),
    [](const testing::TestParamInfo<FirstStartOutage>& info) {
      std::string name;
      for (char c : info.param.kind) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

// The archive is listed with a digest it does not have: nothing of it is
// installed, the daemon runs on, and once the listing is right again (read
// hourly and at every start) the miner is installed and run.
TEST_F(EndToEndTest, ListingWithAWrongDigestInstallsNothingUntilItIsRight) {
  const std::string wrong = "sha256:" + std::string(64, '0');
  world_.ListArchiveDigest(wrong);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Login());
  const std::string line =
      fmt::format("downloaded archive has digest {}, expected {}", world_.ArchiveDigest(), wrong);
  EXPECT_TRUE(Eventually([&] { return LogHas(line); }, kProgress)) << line;
  for (const std::string& logged : Lines()) {
    if (logged.find(line) != std::string::npos) std::cout << "logged: " << logged << "\n";
  }
  EXPECT_FALSE(fs::exists(folder_ / "miners" / "rigel" / "1.19.4"));
  for (const std::string& miner : FakeWorld::MinerNames()) {
    if (!fs::exists(folder_ / "miners" / miner)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder_ / "miners" / miner)) {
      EXPECT_FALSE(entry.is_regular_file()) << "installed from a spoiled archive: " << entry.path();
    }
  }
  EXPECT_TRUE(StillRunning());
  EXPECT_TRUE(ProcessPids(Devices()).empty());

  // A refused install fails no candidate: no row was added for it, and
  // once the listing is right (read again at the restart) the miner is
  // installed and run with no benchmark reset.
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM process"), testing::ElementsAre("0"));
  world_.ListArchiveDigest("");
  const std::map<std::string, int64_t> counts = RowCounts(Db());
  const std::vector<std::string> key_rows = KeyRows(Db());
  Kill();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually(CardsBenchmark, kProgress)) << Devices().dump(1);
  EXPECT_THAT(FileRows(Db(), "SELECT count(*) FROM benchmark_reset"), testing::ElementsAre("0"));
  const Json installed = Gpus(Devices())[0]["process"]["miner_version"];
  EXPECT_TRUE(
      fs::is_regular_file(folder_ / "miners" / installed["miner"]["name"].get<std::string>() /
                          installed["version"].get<std::string>() / "rigel.exe"))
      << installed.dump();
  ExpectNoRowLost(counts, key_rows, Db());
}

}  // namespace
