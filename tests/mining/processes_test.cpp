// The life cycle of miner processes against real OS processes (the fake
// miner installed under a miner's program name): start, liveness, exit,
// stop, and what each failure leaves in the process table.
#include "daemon/mining/processes.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/http_client.h"
#include "daemon/mining/statistics.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "tests/fakes/files/file_server.h"
#include "tests/fakes/files/zip_builder.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/miner/fake_miner.h"
#include "tests/miners/miner_fixture.h"
#include "tests/support/child.h"
#include "tests/support/db.h"
#include "common/digest.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using miners_test::kGpu;
using miners_test::kLolMiner;
using miners_test::kNvidia;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// The start error of a missing program file, in the system's words.
std::string NotFound(const fs::path& program) {
  return platform::OsError("fork/exec " + program.lexically_normal().make_preferred().string(), 2)
      .Message();
}

void UnsetVariable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// lolMiner's combination of one coin algorithm (3).
constexpr int64_t kCombination = 3;
constexpr int64_t kCoinAlgorithm = 3;
const fs::path kLolFolder = "miners/lolminer/1.0";

// What the liveness check is told by a process the test makes up.
class MadeUpProcess : public mining::OsProcess {
 public:
  MadeUpProcess(int64_t created, uint32_t code, int64_t exited)
      : created_(created), code_(code), exited_(exited) {}
  tolvane::Result<int64_t> CreationTime() const override { return created_; }
  tolvane::Result<uint32_t> ExitCode() const override { return code_; }
  tolvane::Result<int64_t> ExitTime() const override { return exited_; }
  tolvane::Status Terminate() const override { return {}; }

 private:
  int64_t created_;
  uint32_t code_;
  int64_t exited_;
};

class ProcessTest : public miners_test::MinerStoreTest {
 protected:
  void SetUp() override {
    MinerStoreTest::SetUp();
    // Every fake miner of the test follows one scenario: by default it
    // opens no port and runs until it is ended.
    SetVariable("FAKE_MINER_SCENARIO", (work_.Path() / fakes::kFakeMinerScenarioFile).string());
    Scenario({.listen = false});
    net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file);
    device_ = AddDevice(kGpu, kNvidia);
    reading_ = AddReading();
    AddDeviceReading(reading_, device_, miners_test::FreePortAddress());
    db_.Exec(fmt::format(
        "INSERT INTO pool (id, computer_id, coin_algorithm_id, host, updated_at, port, ssl_port, "
        "wallet, worker, password) VALUES (1, 1, {}, 'erg.pool.test', 0, 3333, 4444, 'EWallet', "
        "'rig', 'x')",
        kCoinAlgorithm));
  }
  void TearDown() override {
    UnsetVariable("FAKE_MINER_SCENARIO");
    for (const auto& [pid, process] : table_) (void)process.Terminate();
  }

  void Scenario(const fakes::FakeMinerScenario& scenario) {
    fakes::WriteFakeMinerScenario(work_.Path(), scenario);
  }

  // A desired process as the decision builds it: ids only, with its pools
  // and one process device per device.
  std::shared_ptr<store::Process> Desired(int64_t version, int64_t combination,
                                          std::vector<int64_t> devices,
                                          std::vector<int64_t> pools = {1}) {
    auto process = std::make_shared<store::Process>();
    process->Edges.MinerVersion = std::make_shared<store::MinerVersion>();
    process->Edges.MinerVersion->ID = version;
    process->Edges.AlgorithmCombination = std::make_shared<store::AlgorithmCombination>();
    process->Edges.AlgorithmCombination->ID = combination;
    process->Edges.Reading = std::make_shared<store::Reading>();
    process->Edges.Reading->ID = reading_;
    for (int64_t device : devices) {
      auto process_device = std::make_shared<store::ProcessDevice>();
      process_device->DeviceID = device;
      process->Edges.ProcessDevices.push_back(process_device);
    }
    for (int64_t pool : pools) {
      auto record = std::make_shared<store::Pool>();
      record->ID = pool;
      process->Edges.Pools.push_back(record);
    }
    return process;
  }
  std::shared_ptr<store::Process> DesiredLolMiner() {
    return Desired(kLolMiner, kCombination, {device_});
  }

  // Ends the miners the test started and waits for their ends: Windows
  // keeps a running program's file.
  void EndRunningMiners() {
    for (const auto& [pid, process] : table_) {
      ASSERT_TRUE(process.Terminate());
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           process.ExitCode().value_or(0) == platform::kStillActive &&
           std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
      }
    }
    table_.clear();
  }

  std::string InstallLolMiner() {
    return fakes::InstallFakeMiner(work_.Path() / kLolFolder, "lolMiner.exe");
  }

  // The row as it is stored now.
  std::shared_ptr<store::Process> Row(int64_t id) {
    auto row = client_.Process.Query().Where(store::process::ID(id)).First();
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row : std::make_shared<store::Process>();
  }
  int64_t NewestId() {
    auto rows = Rows("SELECT max(id) FROM process");
    return rows.empty() ? 0 : std::stoll(rows[0]);
  }
  std::vector<std::string> Rows(const std::string& query) {
    return testing_support::FileRows(db_.Path(), query);
  }

  // Runs the liveness check until the row is dead, for at most `limit`.
  std::shared_ptr<store::Process> CheckUntilDead(int64_t id,
                                                 std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      EXPECT_TRUE(mining::UpdateProcessStatuses(control_));
      auto row = Row(id);
      if (row->DeadAt != 0 || std::chrono::steady_clock::now() > deadline) return row;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The argument lists the fake installed in `folder` was started with,
  // once it has written `count` of them.
  std::vector<std::vector<std::string>> Starts(const fs::path& folder, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto starts = fakes::FakeMinerStarts(work_.Path() / folder);
      if (starts.size() >= count || std::chrono::steady_clock::now() > deadline) return starts;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The lines logged since the last ClearLines.
  std::vector<std::string> Lines() {
    auto all = log_.Lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end()};
  }
  void ClearLines() { seen_ = log_.Lines().size(); }

  testing_support::TempDir work_;
  testing_support::ScopedWorkingFolder in_work_{work_.Path()};
  std::unordered_map<int64_t, platform::Process> table_;
  int64_t now_ = 1'700'000'000'000;
  mining::ProcessControl control_{client_, table_, [this] { return now_; }};
  int64_t device_ = 0;
  int64_t reading_ = 0;

 private:
  testing_support::LogCapture log_;
  size_t seen_ = 0;
};

TEST_F(ProcessTest, StartStoresTheRowsAndRunsTheMinerWithItsCommandLine) {
  InstallLolMiner();
  // A second device of another vendor, tuned; the same pool listed twice.
  int64_t other = AddDevice(kGpu, miners_test::kAmd);
  AddDeviceReading(reading_, other, miners_test::FreePortAddress());
  auto desired = Desired(kLolMiner, kCombination, {other, device_}, {1, 1});
  desired->Edges.ProcessDevices[0]->CoreClockLocked = 1500;
  desired->Edges.ProcessDevices[0]->FanSpeed = 70;

  ASSERT_TRUE(mining::StartProcess(control_, *desired));
  const int64_t id = NewestId();
  auto row = Row(id);
  EXPECT_GT(row->Pid, 0);
  EXPECT_EQ(row->CreatedAt, now_);
  EXPECT_EQ(row->MinerVersionID, kLolMiner);
  EXPECT_EQ(row->AlgorithmCombinationID, kCombination);
  EXPECT_EQ(row->ReadingID, reading_);
  EXPECT_EQ(row->RunningAt, row->StartedAt);
  EXPECT_EQ(row->DeadAt, 0);
  // The creation time the OS gives the process, which the liveness check
  // compares with.
  auto opened = platform::OpenProcess(static_cast<int>(row->Pid));
  ASSERT_TRUE(opened);
  EXPECT_EQ(row->StartedAt, opened->CreationTime().value_or(-1));
  EXPECT_TRUE(table_.contains(row->Pid));

  EXPECT_THAT(Rows("SELECT pool_id FROM process_pool"), ElementsAre("1"));
  EXPECT_THAT(Rows("SELECT device_id, core_clock_locked, core_clock_vf_offset, "
                   "memory_clock_locked, memory_clock_vf_offset, power_limit, fan_speed "
                   "FROM process_device ORDER BY id"),
              ElementsAre(fmt::format("{}|1500|NULL|NULL|NULL|NULL|70", other),
                          fmt::format("{}|NULL|NULL|NULL|NULL|NULL|NULL", device_)));

  // The miner got the command line that was logged, without a shell in
  // between.
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Starting process: lolminer 1.0");
  auto starts = Starts(kLolFolder, 1);
  ASSERT_EQ(starts.size(), 1u);
  std::string logged = "[" + (kLolFolder / "lolMiner.exe").make_preferred().string();
  for (const auto& arg : starts[0]) logged += " " + arg;
  EXPECT_EQ(lines[1], logged + "]");
  EXPECT_THAT(starts[0], Contains("stratum+tcp://erg.pool.test:3333"));
}

// The system refusing the program is the candidate's own failure: a dead
// row with the system's error number, which its statistics count.
TEST_F(ProcessTest, AProgramTheSystemRefusesLeavesADeadRowWithTheSystemErrorNumber) {
  fs::create_directories(kLolFolder);
  std::ofstream(kLolFolder / "lolMiner.exe") << "no program at all";
  auto started = mining::StartProcess(control_, *DesiredLolMiner());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), StartsWith("failed to start process: "));
  auto rows = Rows("SELECT pid IS NULL, start_error_code > 0, dead_at FROM process");
  EXPECT_THAT(rows, ElementsAre(fmt::format("1|1|{}", now_)));
  EXPECT_TRUE(table_.empty());
  (void)NotFound;
}

TEST_F(ProcessTest, AMissingFolderIsInstalledFromTheVersionsArchive) {
  const std::string program = fakes::FakeMinerBytes();
  const std::string archive = fakes::ZipBuilder()
                                  .File("lolMiner_1.0/lolMiner.exe", program)
                                  .File("lolMiner_1.0/readme.txt", "read me")
                                  .Build();
  fakes::FakeFileServer files;
  files.Put("/lolMiner_1.0_Win64.zip", archive);
  db_.Exec(
      fmt::format("UPDATE miner_version SET download_url = '{}', download_size = {} WHERE id = 2",
                  files.Url("/lolMiner_1.0_Win64.zip"), archive.size()));
  auto set_digest = [&](const std::string& digest) {
    db_.Exec(fmt::format("UPDATE miner_version SET digest = {} WHERE id = 2",
                         digest.empty() ? "NULL" : "'" + digest + "'"));
  };
  const std::string digest = "sha256:" + tolvane::HexDigits(tolvane::Sha256(archive));

  // The version's stored digest holds the download to it, with or without
  // a listing since the start; every refusal installs nothing and fails
  // the start of the candidate.
  struct Refusal {
    std::string name;
    std::string digest;
    std::string error;
    size_t downloads;
  } refusals[] = {
      {"an archive of the right size with other content", "sha256:" + std::string(64, '0'),
       "failed to download and extract ZIP: downloaded archive has digest " + digest, 1},
      {"a digest that is no SHA-256", "sha256:" + std::string(40, '0'),
       "failed to download and extract ZIP: unsupported archive digest \"sha256:", 0},
      {"another kind of digest", "md5:0123",
       "failed to download and extract ZIP: unsupported archive digest \"md5:0123\"", 0},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    set_digest(refusal.digest);
    files.Server().ClearRequests();
    auto refused = mining::StartProcess(control_, *DesiredLolMiner());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), StartsWith(refusal.error));
    EXPECT_EQ(files.Server().Requests().size(), refusal.downloads);
    EXPECT_FALSE(fs::exists("miners"));
    EXPECT_THAT(Rows("SELECT count(*) FROM process"), ElementsAre("0"))
        << "a refused archive is no run of the candidate";
  }

  // Without a digest the size alone is checked, and the log says so.
  set_digest("");
  ClearLines();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  EXPECT_THAT(Lines(), Contains(HasSubstr("lolminer 1.0: its release listing gives no digest, so "
                                          "the archive is checked by its size only and not "
                                          "digest-checked")));
  EXPECT_GT(Row(NewestId())->Pid, 0);
  std::vector<std::string> installed;
  for (const auto& entry : fs::directory_iterator(kLolFolder)) {
    installed.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(installed, Contains("lolMiner.exe"));
  EXPECT_THAT(installed, testing::Not(Contains("readme.txt")));
  EXPECT_EQ(Starts(kLolFolder, 1).size(), 1u);

  // Installed once: the next start of the version runs what is there.
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  EXPECT_EQ(files.Server().Requests().size(), 1u);

  // With the right digest, installed without that line. The running
  // miners end first: Windows keeps a running program's file.
  EndRunningMiners();
  fs::remove_all("miners");
  set_digest(digest);
  ClearLines();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  EXPECT_THAT(Lines(), testing::Not(Contains(HasSubstr("digest"))));
  EXPECT_TRUE(fs::exists(kLolFolder / "lolMiner.exe"));
}

// A failed install waits before the next try of its version, a minute
// doubling to an hour, counted from the end of the try (each download here
// takes 30 s of the clock), and one that succeeds forgets the failures. A
// start refused while the version waits downloads nothing. No try leaves a
// process row: the download host's failure is not the candidate's.
TEST_F(ProcessTest, AFailedInstallWaitsLongerAfterEachTry) {
  miners::InstallBackoff installs;
  control_.installs = &installs;
  fakes::FakeFileServer files;
  const std::string program = fakes::FakeMinerBytes();
  const std::string archive = fakes::ZipBuilder().File("lolMiner.exe", program).Build();
  bool available = false;
  files.Server().On("GET", "/lolMiner.zip", [&](const fakes::RecordedRequest&) {
    now_ += 30'000;
    return available ? fakes::CannedReply::Text(archive) : fakes::CannedReply::Text("", 503);
  });
  db_.Exec(
      fmt::format("UPDATE miner_version SET download_url = '{}', download_size = {} WHERE id = 2",
                  files.Url("/lolMiner.zip"), archive.size()));
  const int64_t start = now_;
  struct Try {
    int64_t at_seconds;
    std::string error;  // empty: installed
    size_t downloads;
    bool available = false;
  } tries[] = {
      {0, "failed to download and extract ZIP: failed to download file: 503", 1},
      {31,
       "failed to download and extract ZIP: lolminer 1.0 waits after a failed install: next "
       "try in 59 s",
       1},
      {89, "next try in 1 s", 1},
      {90, "failed to download file: 503", 2},
      {239, "next try in 1 s", 2},
      {240, "failed to download file: 503", 3},
      {509, "next try in 1 s", 3},
      {510, "", 4, true},
      // The program goes (an antivirus, say) and the host fails again: the
      // success forgot the three failures, so this one waits a minute.
      {600, "failed to download file: 503", 5},
      {689, "next try in 1 s", 5},
      {690, "failed to download file: 503", 6},
  };
  for (const Try& t : tries) {
    SCOPED_TRACE(t.at_seconds);
    now_ = start + t.at_seconds * 1000;
    available = t.available;
    if (t.at_seconds == 600) {
      EndRunningMiners();
      fs::remove(kLolFolder / "lolMiner.exe");
    }
    ClearLines();
    auto started = mining::StartProcess(control_, *DesiredLolMiner());
    EXPECT_EQ(files.Server().Requests().size(), t.downloads);
    if (t.error.empty()) {
      EXPECT_TRUE(started) << started.error().Message();
      EXPECT_TRUE(fs::exists(kLolFolder / "lolMiner.exe"));
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), HasSubstr(t.error));
  }
  EXPECT_THAT(Rows("SELECT count(*), count(start_error_code) FROM process"), ElementsAre("1|0"))
      << "one row, of the start that ran";
}

// A start that fails before its process exists for a cause of the
// candidate's own (no command line; a version text refused as a folder)
// leaves its row dead at once with a start error code: it is not taken for
// running, and it fails its candidate's benchmark, so the choice moves on
// instead of asking for the same start again in every pass. One whose
// cause lies outside the candidate (the download host, the disk, the
// machine that took the program) leaves no row and no verdict: the
// candidate waits for the cause to end.
TEST_F(ProcessTest, OnlyTheCandidatesOwnFailuresBeforeTheOsStartCount) {
  miners::InstallBackoff installs;
  control_.installs = &installs;
  fakes::FakeFileServer files;
  files.Answer("/gone.zip", 404);
  const std::string empty_archive = fakes::ZipBuilder().File("readme.txt", "no program").Build();
  files.Put("/empty.zip", empty_archive);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::shared_ptr<store::Process> desired;
    std::string error;
    bool own;
  } cases[] = {
      {"a download that fails",
       [&] {
         db_.Exec(fmt::format("UPDATE miner_version SET download_url = '{}' WHERE id = 2",
                              files.Url("/gone.zip")));
       },
       DesiredLolMiner(),
       "failed to download and extract ZIP: failed to download file: 404 Not Found", false},
      {"an install that waits after it",
       [&] { now_ += 1000; }, DesiredLolMiner(),
       "failed to download and extract ZIP: lolminer 1.0 waits after a failed install", false},
      {"an install whose program is gone right after it",
       [&] {
         now_ += 3600 * 1000;
         db_.Exec(fmt::format(
             "UPDATE miner_version SET download_url = '{}', download_size = {} WHERE id = 2",
             files.Url("/empty.zip"), empty_archive.size()));
       },
       DesiredLolMiner(), "failed to install lolminer 1.0: ", false},
      {"no pool for the coin algorithm (a choice never asks for it)",
       [this] {
         fs::remove_all("miners");
         InstallLolMiner();
       },
       Desired(kLolMiner, kCombination, {device_}, {}), "failed to generate args: ", true},
      {"a version text that names another folder",
       [&] { db_.Exec("UPDATE miner_version SET version = '../../x' WHERE id = 2"); },
       DesiredLolMiner(), R"(invalid miner version "../../x": holds "..")", true},
  };
  int64_t failures = 0;
  int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto started = mining::StartProcess(control_, *c.desired);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), StartsWith(c.error));
    if (c.own) {
      ++rows;
      ++failures;
      EXPECT_THAT(Rows(fmt::format("SELECT pid IS NULL, start_error_code, dead_at FROM process "
                                   "WHERE id = {}",
                                   NewestId())),
                  ElementsAre(fmt::format("1|{}|{}", mining::kStartFailedBeforeProcess, now_)));
    }
    EXPECT_THAT(Rows("SELECT count(*) FROM process"), ElementsAre(std::to_string(rows)));
    auto running = mining::RunningProcesses(client_);
    ASSERT_TRUE(running);
    EXPECT_THAT(*running, IsEmpty());

    mining::StatsFilter filter;
    filter.DeviceID = device_;
    filter.AlgorithmCombinationID = kCombination;
    filter.MinerVersionID = kLolMiner;
    auto stats = mining::DeviceAlgorithmCombinationMinerVersionStats(client_, filter);
    ASSERT_TRUE(stats) << stats.error().Message();
    EXPECT_EQ(stats->ErrorCount, failures);
    EXPECT_EQ(stats->BenchmarkSuccess,
              failures > 0 ? std::optional<bool>(false) : std::optional<bool>());

    // Nothing is left for the liveness check to do.
    ClearLines();
    now_ += 5000;
    ASSERT_TRUE(mining::UpdateProcessStatuses(control_));
    EXPECT_THAT(Lines(), IsEmpty());
  }
  // "miners/lolminer/../../x" would have been the working folder's "x".
  EXPECT_FALSE(fs::exists(work_.Path() / "x"));
  EXPECT_TRUE(Starts(kLolFolder, 0).empty());
}

// A folder without its program is no install. When the program vanishes
// soon after this run installed it, the log says that something on the
// machine removes it and which folder to allow; it is installed again,
// and the miner runs.
TEST_F(ProcessTest, AProgramThatVanishedIsInstalledAgainAndTheLogNamesTheFolderToAllow) {
  miners::InstallBackoff installs;
  control_.installs = &installs;
  const std::string program = fakes::FakeMinerBytes();
  const std::string archive = fakes::ZipBuilder().File("lolMiner.exe", program).Build();
  fakes::FakeFileServer files;
  files.Put("/lolMiner.zip", archive);
  db_.Exec(
      fmt::format("UPDATE miner_version SET download_url = '{}', download_size = {} WHERE id = 2",
                  files.Url("/lolMiner.zip"), archive.size()));
  const fs::path exe = work_.Path() / kLolFolder / "lolMiner.exe";

  // A folder left without its program (not by this run): installed again,
  // without blaming anything.
  fs::create_directories(kLolFolder);
  ClearLines();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  EXPECT_THAT(Lines(), Contains(HasSubstr("holds no lolMiner.exe; installing it again")));
  EXPECT_THAT(Lines(), testing::Not(Contains(HasSubstr("antivirus"))));
  EXPECT_EQ(files.Server().Requests().size(), 1u);
  EndRunningMiners();

  // Ten minutes later the program is gone.
  ASSERT_TRUE(fs::remove(exe));
  now_ += 600 * 1000;
  ClearLines();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  EXPECT_THAT(Lines(),
              Contains(fmt::format("The program {} of lolminer 1.0 vanished 600 s after its "
                                   "install: something on this machine removes it, usually an "
                                   "antivirus. Allow the folder {} in it, or the miner cannot run",
                                   exe.lexically_normal().make_preferred().string(),
                                   (work_.Path() / "miners").lexically_normal().make_preferred()
                                       .string())));
  EXPECT_EQ(files.Server().Requests().size(), 2u);
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_THAT(Rows("SELECT count(*), count(start_error_code) FROM process"), ElementsAre("2|0"));
}

TEST_F(ProcessTest, EveryDesiredProcessIsStartedAndTheFirstFailureReturned) {
  InstallLolMiner();
  int64_t second = AddDevice(kGpu, kNvidia);
  AddDeviceReading(reading_, second, miners_test::FreePortAddress());
  int64_t third = AddDevice(kGpu, kNvidia);
  AddDeviceReading(reading_, third, miners_test::FreePortAddress());
  // The first lacks its pool, the third has a program the system refuses
  // (another miner's).
  fs::create_directories("miners/rigel/1.0");
  std::ofstream("miners/rigel/1.0/rigel.exe") << "no program";
  db_.Exec(
      "INSERT INTO pool (computer_id, coin_algorithm_id, host, updated_at, port, ssl_port, wallet, "
      "worker, password) VALUES (1, 2, 'rvn.pool.test', 0, 1, 2, 'w', 'k', 'x')");
  mining::Processes desired = {Desired(kLolMiner, kCombination, {device_}, {}),
                               Desired(kLolMiner, kCombination, {second}),
                               Desired(miners_test::kRigel, 2, {third}, {2})};

  auto started = mining::StartProcesses(control_, desired);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), StartsWith("failed to generate args: "));
  EXPECT_THAT(
      Rows("SELECT pid > 0, start_error_code > 0, dead_at IS NOT NULL FROM process ORDER BY id"),
      ElementsAre("NULL|0|1", "1|NULL|0", "NULL|1|1"));
  EXPECT_THAT(Lines(), Contains(StartsWith("failed to start process: ")));
  EXPECT_TRUE(mining::StartProcesses(control_, {}));
}

TEST_F(ProcessTest, TheLivenessCheckFollowsAProcessToItsEnd) {
  InstallLolMiner();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  const int64_t id = NewestId();
  const int64_t pid = Row(id)->Pid;

  // Running: seen now, and still held.
  now_ += 5000;
  ASSERT_TRUE(mining::UpdateProcessStatuses(control_));
  EXPECT_EQ(Row(id)->RunningAt, now_);
  EXPECT_TRUE(table_.contains(pid));

  // Ended by itself: its code and exit time, even though it ended between
  // two checks.
  const fs::path exiting_scenario = work_.Path() / "exiting";
  fakes::WriteFakeMinerScenario(exiting_scenario,
                                {.exit_after_ms = 0, .exit_code = 3, .listen = false});
  SetVariable("FAKE_MINER_SCENARIO", (exiting_scenario / fakes::kFakeMinerScenarioFile).string());
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  const int64_t exiting = NewestId();
  ClearLines();
  auto row = CheckUntilDead(exiting);
  ASSERT_NE(row->DeadAt, 0) << "the process did not end";
  EXPECT_EQ(row->ExitCode, 3);
  EXPECT_EQ(row->ExitedAt, row->DeadAt);
  EXPECT_GE(row->ExitedAt, row->StartedAt);
  EXPECT_THAT(Lines(), Contains(fmt::format("Process {} exited with code 3, been stopped: false",
                                            row->Pid)));
  EXPECT_FALSE(table_.contains(row->Pid));
  EXPECT_EQ(Row(id)->DeadAt, 0) << "the other one still runs";
}

TEST_F(ProcessTest, APidThatNamesAnotherProcessMarksTheRowDead) {
  InstallLolMiner();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  const int64_t id = NewestId();
  auto started = Row(id);
  // A process of an earlier run whose pid has since gone to another one.
  db_.Exec(fmt::format("UPDATE process SET started_at = started_at - 1000 WHERE id = {}", id));
  // A process that has ended and is held by nobody: its pid opens nothing.
  int ended_pid = 0;
  {
    const std::string program = fakes::InstallFakeMiner(work_.Path() / "ended", "xmrig.exe");
    const fs::path scenario = work_.Path() / "ended-scenario";
    fakes::WriteFakeMinerScenario(scenario, {.exit_after_ms = 0, .listen = false});
    testing_support::Child ended(program, work_.Path().string(),
                                 {{"FAKE_MINER_SCENARIO",
                                   (scenario / fakes::kFakeMinerScenarioFile).string()}});
    ASSERT_EQ(ended.Wait(10s), 0);
    ended_pid = ended.Pid();
  }
  db_.Exec(fmt::format(
      "INSERT INTO process (id, pid, miner_version_id, algorithm_combination_id, reading_id, "
      "created_at, started_at, running_at) VALUES (900, {}, 2, 3, {}, 0, 5, 5)",
      ended_pid, reading_));

  now_ += 5000;
  ClearLines();
  ASSERT_TRUE(mining::UpdateProcessStatuses(control_));
  EXPECT_THAT(Lines(),
              ElementsAre(fmt::format("Failed to find original process {}: creation time "
                                      "mismatch: {} != {}",
                                      started->Pid, started->StartedAt - 1000, started->StartedAt),
                          "Marking process as dead",
                          StartsWith(fmt::format("Failed to open process {}: ", ended_pid)),
                          "Marking process as dead"));
  EXPECT_THAT(Rows("SELECT id, dead_at, exit_code IS NULL FROM process ORDER BY id"),
              ElementsAre(fmt::format("{}|{}|1", id, now_), fmt::format("900|{}|1", now_)));
  EXPECT_FALSE(table_.contains(started->Pid));
}

#ifndef _WIN32
// A miner of a killed daemon that has ended but is nobody's to collect
// yet: a zombie whose parent is another process. Its exit code cannot be
// read; the check marks it dead and goes on instead of failing every pass.
TEST_F(ProcessTest, AnEndedProcessOfAnotherParentIsMarkedDead) {
  // The shell leaves its background child unreaped under `sleep`. The
  // child outlives the shell's own part, which could otherwise reap a child
  // that ended at once before the exec.
  testing_support::Child parent("/bin/sh", work_.Path().string(), {},
                                {"-c", "sleep 0.2 & echo $! >&2; exec sleep 30"});
  ASSERT_TRUE(parent.WaitForLine("", 10s));
  const int64_t orphan = std::stoll(parent.Lines().at(0));
  auto zombie = [&] { return testing_support::ProcessState(orphan) == std::optional<char>('Z'); };
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !zombie() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(zombie());
  auto opened = mining::OpenSystemProcess(orphan);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto created = (*opened)->CreationTime();
  ASSERT_TRUE(created);
  db_.Exec(fmt::format(
      "INSERT INTO process (id, pid, miner_version_id, algorithm_combination_id, reading_id, "
      "created_at, started_at, running_at) VALUES (8, {}, 2, 3, {}, 0, {}, {})",
      orphan, reading_, *created, *created));

  ClearLines();
  ASSERT_TRUE(mining::UpdateProcessStatuses(control_));
  EXPECT_THAT(
      Lines(),
      ElementsAre(StartsWith(fmt::format("Failed to get exit code of process {}: ", orphan)),
                  "Marking process as dead"));
  EXPECT_THAT(Rows("SELECT dead_at, exit_code IS NULL FROM process WHERE id = 8"),
              ElementsAre(fmt::format("{}|1", now_)));
  // Dead rows are not looked at again.
  ClearLines();
  ASSERT_TRUE(mining::UpdateProcessStatuses(control_));
  EXPECT_THAT(Lines(), IsEmpty());
}
#endif  // Windows reads any process's exit code while a handle holds it.

TEST_F(ProcessTest, AnExitCodeWithItsTopBitSetIsStoredAndLoggedUnsigned) {
  db_.Exec(fmt::format(
      "INSERT INTO process (id, pid, miner_version_id, algorithm_combination_id, reading_id, "
      "created_at, started_at, running_at) VALUES (7, 4242, 2, 3, {}, 0, 1000, 1000)",
      reading_));
  control_.open = [](int64_t pid) -> tolvane::Result<std::unique_ptr<mining::OsProcess>> {
    EXPECT_EQ(pid, 4242);
    return std::make_unique<MadeUpProcess>(1000, 3221225477u, 2000);
  };
  ASSERT_TRUE(mining::UpdateProcessStatuses(control_));
  EXPECT_THAT(Lines(),
              ElementsAre("Process 4242 exited with code 3221225477, been stopped: false"));
  EXPECT_THAT(Rows("SELECT exit_code, exited_at, dead_at FROM process"),
              ElementsAre("3221225477|2000|2000"));
}

TEST_F(ProcessTest, AStoppedProcessEndsWithCodeOne) {
  InstallLolMiner();
  ASSERT_TRUE(mining::StartProcess(control_, *DesiredLolMiner()));
  const int64_t id = NewestId();
  now_ += 5000;
  // The exit can already be seen while stopping, so its line may come from
  // either call.
  ClearLines();
  ASSERT_TRUE(mining::StopProcesses(control_, {Row(id)}));
  EXPECT_EQ(Row(id)->StoppedAt, now_);

  auto row = CheckUntilDead(id);
  ASSERT_NE(row->DeadAt, 0) << "the process did not end";
  EXPECT_EQ(row->ExitCode, 1);
  EXPECT_EQ(row->ExitedAt, row->DeadAt);
  EXPECT_THAT(Lines(),
              Contains(fmt::format("Process {} exited with code 1, been stopped: true", row->Pid)));
}

TEST_F(ProcessTest, StoppingFailsAtTheFirstProcessItCannotFind) {
  // A miner that runs until it is ended (the fixture's scenario).
  testing_support::Child bystander(
      fakes::InstallFakeMiner(work_.Path() / "bystander", "xmrig.exe"), work_.Path().string(), {});
  // A pid of 0 would address the daemon's own process group: it is never
  // opened, let alone signalled. Rows after the failing one are left alone.
  for (int64_t pid : {0, -1}) {
    SCOPED_TRACE(pid);
    db_.Exec(fmt::format(
        "DELETE FROM process;\n"
        "INSERT INTO process (id, pid, miner_version_id, algorithm_combination_id, reading_id, "
        "created_at) VALUES (1, {0}, 2, 3, {1}, 0), (2, {2}, 2, 3, {1}, 0)",
        pid, reading_, bystander.Pid()));
    auto stopped = mining::StopProcesses(control_, {Row(1), Row(2)});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(),
              fmt::format("failed to find process: invalid process id {}", pid));
    EXPECT_THAT(Rows("SELECT id, stopped_at, dead_at FROM process ORDER BY id"),
                ElementsAre(fmt::format("1|{}|NULL", now_), "2|NULL|NULL"));
  }
  EXPECT_EQ(bystander.Wait(100ms), -1) << "the process after the failing one was ended";

  // With nothing to stop, the liveness check still runs.
  ClearLines();
  ASSERT_TRUE(mining::StopProcesses(control_, {}));
  EXPECT_THAT(Lines(), Contains("Marking process as dead"));
  EXPECT_THAT(Rows("SELECT dead_at FROM process WHERE id = 1"), ElementsAre(std::to_string(now_)));
}

TEST_F(ProcessTest, RunningProcessesAndTheProcessOfADevice) {
  InstallLolMiner();
  int64_t second = AddDevice(kGpu, kNvidia);
  AddDeviceReading(reading_, second, miners_test::FreePortAddress());
  // Process devices are inserted highest device first; they are read back
  // in device order, which the comparison with the desired ones needs.
  ASSERT_TRUE(mining::StartProcess(control_, *Desired(kLolMiner, kCombination, {second, device_})));
  db_.Exec(fmt::format(
      "INSERT INTO process (miner_version_id, algorithm_combination_id, reading_id, created_at, "
      "dead_at) VALUES (2, 3, {}, 0, 1)",
      reading_));

  auto running = mining::RunningProcesses(client_);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  const auto& process = *running->front();
  ASSERT_TRUE(process.Edges.MinerVersion && process.Edges.AlgorithmCombination);
  EXPECT_EQ(process.Edges.MinerVersion->ID, kLolMiner);
  EXPECT_EQ(process.Edges.AlgorithmCombination->ID, kCombination);
  ASSERT_EQ(process.Edges.ProcessDevices.size(), 2u);
  EXPECT_EQ(process.Edges.ProcessDevices[0]->DeviceID, device_);
  EXPECT_EQ(process.Edges.ProcessDevices[1]->DeviceID, second);
  EXPECT_TRUE(mining::EqualProcesses(running->front(),
                                     Desired(kLolMiner, kCombination, {device_, second})));

  auto found = mining::DeviceRunningProcess(client_, second);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, process.ID);
  EXPECT_EQ((*found)->Edges.MinerVersion->Edges.Miner->Name, "lolminer");
  EXPECT_EQ((*found)->Edges.Devices.size(), 2u);
  const auto& coin_algorithms = (*found)->Edges.AlgorithmCombination->Edges.CoinAlgorithms;
  ASSERT_EQ(coin_algorithms.size(), 1u);
  EXPECT_EQ(coin_algorithms[0]->ID, kCoinAlgorithm);
  ASSERT_TRUE(coin_algorithms[0]->Edges.Coin && coin_algorithms[0]->Edges.Algorithm);

  int64_t idle = AddDevice(kGpu, kNvidia);
  auto none = mining::DeviceRunningProcess(client_, idle);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // Several at once, whatever order they are asked in: both processes of
  // the one combination get its coin algorithms, and an id not stored is
  // left out.
  auto several = mining::LoadRunningProcesses(client_, {process.ID + 1, 999, process.ID});
  ASSERT_TRUE(several) << several.error().Message();
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ((*several)[0]->ID, process.ID);
  EXPECT_EQ((*several)[1]->ID, process.ID + 1);
  for (const auto& loaded : *several) {
    const auto& coin_algorithms = loaded->Edges.AlgorithmCombination->Edges.CoinAlgorithms;
    ASSERT_EQ(coin_algorithms.size(), 1u) << loaded->ID;
    EXPECT_EQ(coin_algorithms[0]->ID, kCoinAlgorithm);
    EXPECT_EQ(loaded->Edges.MinerVersion->Edges.Miner->Name, "lolminer");
  }
}

}  // namespace
