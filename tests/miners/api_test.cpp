// Reading the four miners' local APIs, against the fake miner program
// started with the command line its adapter builds.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "daemon/miners/miner.h"
#include "tests/fakes/miner/fake_miner.h"
#include "tests/miners/miner_fixture.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace miners_test {
namespace {

using testing::HasSubstr;

// "gpu 0 01:00.0 name [0 algo 114]", entries joined by "; ".
std::string Render(const miners::MinerAPIResponse& response) {
  std::string out;
  for (const auto& entry : response.Devices) {
    const auto& d = entry.Device;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {} {} {}", d.Type, d.Index ? std::to_string(*d.Index) : "-",
                       d.PCIAddress.empty() ? "''" : d.PCIAddress, d.Name.empty() ? "''" : d.Name);
    for (const auto& rate : entry.Hashrate) {
      out += fmt::format(" [{} {} {}]", rate.Algorithm.Index,
                         rate.Algorithm.Name.empty() ? "''" : rate.Algorithm.Name, rate.Hashrate);
    }
  }
  return out;
}

struct Case {
  std::string name;
  std::string body;
  // The rendered answer, or a part of the error text.
  std::string expected;
  int status = 200;
};

class QueryApiTest : public MinerStoreTest {
 protected:
  struct Running {
    int64_t process = 0;
    std::filesystem::path folder;
    std::vector<std::string> args;
    std::unique_ptr<testing_support::Child> child;
  };

  // Installs the fake under the miner's program name and starts it with the
  // arguments GenerateArgs builds for a process of that miner.
  Running Start(int64_t miner, const fakes::FakeMinerScenario& scenario = {}) {
    const miners::MinerInfo& info = miners::miners().at(miner - 1);
    bool processor = miner == kXmrig;
    int64_t combination = miner == kXmrig ? 13 : miner == kRigel ? 2 : 3;
    Running running;
    // A free port even for the processor miner, whose real address 0
    // would give every test the same port.
    running.process = MinerProcess(miner, combination, processor ? kCpu : kGpu,
                                   processor ? kAmd : kNvidia, FreePortAddress());
    auto loaded = miners::LoadProcessForArgs(client_, running.process);
    EXPECT_TRUE(loaded);
    auto args = info.GenerateArgs(context(), **loaded);
    EXPECT_TRUE(args) << args.error().Message();
    running.args = *args;
    running.folder = dir_.Path() / info.Name;
    std::string program = fakes::InstallFakeMiner(running.folder, info.ExeName);
    fakes::WriteFakeMinerScenario(running.folder, scenario);
    running.child = std::make_unique<testing_support::Child>(
        program, running.folder.string(), std::map<std::string, std::string>{}, running.args);
    if (scenario.listen) {
      EXPECT_TRUE(running.child->WaitForLine("listening on", std::chrono::seconds(20)));
    }
    return running;
  }

  tolvane::Result<miners::MinerAPIResponse> Query(
      int64_t miner, int64_t process, std::chrono::milliseconds timeout = miners::kApiTimeout) {
    store::Process record;
    record.ID = process;
    return miners::miners().at(miner - 1).QueryApi({client_, timeout}, record);
  }

  void Check(int64_t miner, const std::vector<Case>& cases) {
    Running running = Start(miner);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fakes::FakeMinerScenario scenario;
      scenario.body = c.body;
      scenario.status = c.status;
      fakes::WriteFakeMinerScenario(running.folder, scenario);
      auto answer = Query(miner, running.process);
      if (answer) {
        EXPECT_EQ(Render(*answer), c.expected);
      } else {
        EXPECT_THAT(answer.error().Message(), HasSubstr(c.expected));
        EXPECT_FALSE(c.expected.empty()) << answer.error().Message();
      }
    }
  }

  testing_support::TempDir dir_;
};

TEST_F(QueryApiTest, LolMinerScalesEachWorkersValueAndChecksTheAnswer) {
  Check(kLolMiner,
        {
            {"performance factor, truncated",
             R"({"Workers":[{"Index":0,"Name":"RTX","PCIE_Address":"01:00.0"}],
                 "Algorithms":[{"Algorithm":"Autolykos2","Performance_Factor":100,
                                "Worker_Performance":[1.15]}]})",
             "gpu 0 01:00.0 RTX [0 Autolykos2 114]"},
            {"two workers, one algorithm",
             R"({"Workers":[{"Index":0,"Name":"A","PCIE_Address":"01:00.0"},
                            {"Index":1,"Name":"B","PCIE_Address":"02:00.0"}],
                 "Algorithms":[{"Algorithm":"X","Performance_Factor":1,
                                "Worker_Performance":[10.9,20.2]}]})",
             "gpu 0 01:00.0 A [0 X 10]; gpu 1 02:00.0 B [0 X 20]"},
            {"toward zero", R"({"Workers":[{"Index":0}],"Algorithms":[
                 {"Performance_Factor":1,"Worker_Performance":[-1.9]}]})",
             "gpu 0 '' '' [0 '' -1]"},
            {"no workers", R"({"Algorithms":[]})", ""},
            {"keys in another case",
             R"({"workers":[{"index":3,"name":"a","pcie_address":"02:00.0"}],
                 "algorithms":[{"algorithm":"X","performance_factor":2,"worker_performance":[5]}]})",
             "gpu 3 02:00.0 a [0 X 10]"},
            {"an index as text", R"({"Workers":[{"Index":"0"}]})",
             "Workers[0].Index: expected an integer, found string"},
            {"a missing index", R"({"Workers":[{"Name":"A"}]})", "Workers[0].Index: missing"},
            {"an index beyond 64 bits", R"({"Workers":[{"Index":9223372036854775808}]})",
             "9223372036854775808 does not fit a 64-bit integer"},
            {"fewer values than workers",
             R"({"Workers":[{"Index":0},{"Index":1}],
                 "Algorithms":[{"Performance_Factor":1,"Worker_Performance":[1.0]}]})",
             "Algorithms[0].Worker_Performance[1]: missing"},
            {"a rate beyond 64 bits",
             R"({"Workers":[{"Index":0}],
                 "Algorithms":[{"Performance_Factor":1e300,"Worker_Performance":[1e300]}]})",
             "does not fit a 64-bit integer"},
            {"a missing factor",
             R"({"Workers":[{"Index":0}],"Algorithms":[{"Worker_Performance":[1]}]})",
             "Algorithms[0].Performance_Factor: missing"},
            {"not JSON", "<html>", "not a JSON document"},
            {"status 500", "{}", "failed to query lolMiner: 500 Internal Server Error", 500},
        });
}

TEST_F(QueryApiTest, XmrigReportsTheFirstTotalForTheProcessor) {
  Check(kXmrig,
        {
            {"first total", R"({"hashrate":{"total":[1234.9,null,null]},
                                        "cpu":{"brand":"Ryzen 9"}})",
             "cpu - '' Ryzen 9 [0 '' 1234]"},
            {"empty total", R"({"hashrate":{"total":[]}})", "hashrate.total array is empty"},
            {"no total", R"({"cpu":{"brand":"x"}})", "hashrate.total array is empty"},
            {"null first", R"({"hashrate":{"total":[null,5]}})", "hashrate.total[0] is nil"},
            {"status 500", "{}", "failed to query XMRig: 500 Internal Server Error", 500},
        });
}

TEST_F(QueryApiTest, RigelReportsOnlySelectedDevices) {
  Check(
      kRigel,
      {
          {"selected only",
           R"({"algorithm":"kawpow","devices":[
                 {"id":0,"selected":true,"name":"A","pci_address":"01:00.0","hashrate":{"kawpow":100.7}},
                 {"id":1,"selected":false,"name":"B","pci_address":"02:00.0","hashrate":{"kawpow":5}}]})",
           "gpu 0 01:00.0 A [0 kawpow 100]"},
          {"a flag as text", R"({"devices":[{"id":0,"selected":"true"}]})",
           "devices[0].selected: expected a boolean, found string"},
          {"a rate as text", R"({"devices":[{"id":0,"selected":true,"hashrate":{"kawpow":"1"}}]})",
           "devices[0].hashrate.kawpow: expected a number, found string"},
          {"status 500", "{}", "failed to query rigel miner: 500 Internal Server Error", 500},
      });
}

TEST_F(QueryApiTest, SrbMinerFindsEachDevicesRateByItsId) {
  Check(kSrbMiner,
        {
            {"a missing member gives 0",
             R"({"gpu_devices":[{"id":0,"bus_id":1,"model":"A"},{"id":1,"bus_id":42,"model":"B"}],
                 "algorithms":[{"name":"kawpow","hashrate":{"gpu":{"gpu0":55.5}}}]})",
             "gpu 0 01:00.0 A [0 kawpow 55]; gpu 1 2a:00.0 B [0 kawpow 0]"},
            {"a missing bus", R"({"gpu_devices":[{"id":0}]})", "gpu_devices[0].bus_id: missing"},
            {"status 500", "{}", "failed to query SRBMiner: 500 Internal Server Error", 500},
        });
}

TEST_F(QueryApiTest, TheFakeRecordsTheArgumentsItWasStartedWith) {
  Running running = Start(kSrbMiner);
  auto starts = fakes::FakeMinerStarts(running.folder);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], running.args);
}

// The fake renders its scenario's devices in each miner's own form, which
// the adapters read back as they were given.
TEST_F(QueryApiTest, TheFakeAnswersEachMinersFormFromItsDevices) {
  fakes::FakeMinerScenario scenario;
  scenario.devices = {{0, "01:00.0", "Card A", {1500.5}}, {1, "02:00.0", "Card B", {20}}};
  const std::pair<int64_t, std::string> cases[] = {
      {kLolMiner,
       "gpu 0 01:00.0 Card A [0 AUTOLYKOS2 1500]; gpu 1 02:00.0 Card B [0 AUTOLYKOS2 20]"},
      {kRigel, "gpu 0 01:00.0 Card A [0 kawpow 1500]; gpu 1 02:00.0 Card B [0 kawpow 20]"},
      {kSrbMiner,
       "gpu 0 01:00.0 Card A [0 autolykos2 1500]; gpu 1 02:00.0 Card B [0 autolykos2 20]"},
      {kXmrig, "cpu - '' Card A [0 '' 1500]"},
  };
  for (const auto& [miner, expected] : cases) {
    SCOPED_TRACE(miner);
    Running running = Start(miner, scenario);
    auto answer = Query(miner, running.process);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(Render(*answer), expected);
  }
}

TEST_F(QueryApiTest, TheFakeEndsAfterItsTimeWithItsCode) {
  fakes::FakeMinerScenario scenario;
  scenario.listen = false;
  scenario.exit_after_ms = 50;
  scenario.exit_code = 3;
  Running running = Start(kRigel, scenario);
  EXPECT_EQ(running.child->Wait(std::chrono::seconds(20)), 3);
}

TEST_F(QueryApiTest, AMinerThatNeverAnswersTimesOut) {
  Running running = Start(kLolMiner);
  fakes::FakeMinerScenario scenario;
  scenario.hang = true;
  fakes::WriteFakeMinerScenario(running.folder, scenario);
  auto answer = Query(kLolMiner, running.process, std::chrono::milliseconds(300));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().Message(), HasSubstr("timed out"));
}

TEST_F(QueryApiTest, NoMinerListeningIsATransportError) {
  int64_t process = MinerProcess(kRigel, 2, kGpu, kNvidia, FreePortAddress());
  auto answer = Query(kRigel, process);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().Message(), HasSubstr("127.0.0.1"));
}

}  // namespace
}  // namespace miners_test
