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
  // Devices are written in the order of the answer, so the expected texts check that order as
  // well.
  for (const auto& entry : response.Devices) {
    const auto& d = entry.Device;
    if (!out.empty()) out += "; ";
    // Index is optional: "-" stands for none, as with the processor, while '' stands for an empty
    // string. Without these marks a missing field would only show as an extra space in the
    // expected text.
    out += fmt::format("{} {} {} {}", d.Type, d.Index ? std::to_string(*d.Index) : "-",
                       d.PCIAddress.empty() ? "''" : d.PCIAddress, d.Name.empty() ? "''" : d.Name);
    // The first number in the brackets is the algorithm's index, not the device's: "gpu 1 '' B [0
    // kawpow 6]" is device 1 with algorithm 0. A device without rates gets no brackets at all.
    for (const auto& rate : entry.Hashrate) {
      out += fmt::format(" [{} {} {}]", rate.Algorithm.Index,
                         rate.Algorithm.Name.empty() ? "''" : rate.Algorithm.Name, rate.Hashrate);
    }
  }
  // Lacking explains an answer that was decoded but is incomplete, which is not an error. When
  // there are no devices the text therefore starts with " | ", as several expected values do.
  if (!response.Lacking.empty()) out += " | " + response.Lacking;
  return out;
}

// There is no flag for success or failure: Check compares `expected` with the rendering or with
// the error, depending on what the query returned.
struct Case {
  std::string name;
  std::string body;
  // The rendered answer, or a part of the error text.
  std::string expected;
  // Stands last so that a case can leave it out; only the cases about a failing status give it.
  int status = 200;
};

// Start launches a fake miner for a stored process, Check swaps the scenario under the running
// fake for each case, Query goes through the miner's real adapter, and Render turns the answer
// into one comparable line.
class QueryApiTest : public MinerStoreTest {
 protected:
  // Owns the child process, so a test has to keep this in a local variable for as long as it
  // queries the miner.
  struct Running {
    int64_t process = 0;
    std::filesystem::path folder;
    std::vector<std::string> args;
    std::unique_ptr<testing_support::Child> child;
  };

  // Installs the fake under the miner's program name and starts it with the
  // arguments GenerateArgs builds for a process of that miner.
  Running Start(int64_t miner, const fakes::FakeMinerScenario& scenario = {}) {
    // Miner ids start at 1 and the list at 0, so id 1 is entry 0. at() throws for an id outside
    // the list.
    const miners::MinerInfo& info = miners::miners().at(miner - 1);
    bool processor = miner == kXmrig;
    // Reads as 13 for XMRig, 2 for Rigel and 3 for both lolMiner and SRBMiner. The choice shows in
    // the tests that let the fake render its devices: they expect kawpow for Rigel and autolykos2,
    // in the miner's own spelling, for the other two.
    int64_t combination = miner == kXmrig ? 13 : miner == kRigel ? 2 : 3;
    Running running;
    // A free port even for the processor miner, whose real address 0
    // would give every test the same port.
    running.process = MinerProcess(miner, combination, processor ? kCpu : kGpu,
                                   processor ? kAmd : kNvidia, FreePortAddress());
    // The process is read back from the store, so the arguments are built from a stored record and
    // not from one put together by hand.
    auto loaded = miners::LoadProcessForArgs(client_, running.process);
    // The checks in here are EXPECT_ because the ASSERT_ macros return without a value and cannot
    // be used in a function that returns a Running.
    EXPECT_TRUE(loaded);
    auto args = info.GenerateArgs(context(), **loaded);
    EXPECT_TRUE(args) << args.error().Message();
    // Kept so that a test can compare them with what the fake says it was started with.
    running.args = *args;
    // One folder per miner name, so that a test which starts several miners does not have one
    // overwrite the scenario of another.
    running.folder = dir_.Path() / info.Name;
    std::string program = fakes::InstallFakeMiner(running.folder, info.ExeName);
    // Must be written before the child starts, since a scenario can also govern the start itself:
    // whether the fake listens, and when and with what code it ends.
    fakes::WriteFakeMinerScenario(running.folder, scenario);
    running.child = std::make_unique<testing_support::Child>(
        program, running.folder.string(), std::map<std::string, std::string>{}, running.args);
    // Waiting for this line keeps the first query from arriving before the port is open. A fake
    // told not to listen has no such line to wait for.
    if (scenario.listen) {
      EXPECT_TRUE(running.child->WaitForLine("listening on", std::chrono::seconds(20)));
    }
    return running;
  }

  // The timeout is a parameter because two tests need their own: 300 ms for a miner that hangs,
  // and 60 seconds for bodies of 16 MiB.
  tolvane::Result<miners::MinerAPIResponse> Query(
      int64_t miner, int64_t process, std::chrono::milliseconds timeout = miners::kApiTimeout) {
    // Only the id is filled in. The adapter has to find the miner's address through client_, so
    // the stored process is part of what is tested.
    store::Process record;
    record.ID = process;
    return miners::miners().at(miner - 1).QueryApi({client_, timeout}, record);
  }

  // One child serves the whole table, which saves a program start per case. A case that fails does
  // not stop the ones after it, since the checks are EXPECT_.
  void Check(int64_t miner, const std::vector<Case>& cases) {
    Running running = Start(miner);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Built anew for each case, so that a body or status from the previous one cannot carry
      // over.
      fakes::FakeMinerScenario scenario;
      scenario.body = c.body;
      scenario.status = c.status;
      // Has to come before the query: the running fake takes its answer from this scenario, not
      // from the one it was started with.
      fakes::WriteFakeMinerScenario(running.folder, scenario);
      auto answer = Query(miner, running.process);
      // A mismatch in kind fails in either branch: an unexpected error does not contain the
      // expected rendering, and an unexpected answer does not equal the expected error text.
      if (answer) {
        EXPECT_EQ(Render(*answer), c.expected);
      } else {
        EXPECT_THAT(answer.error().Message(), HasSubstr(c.expected));
        // Every string contains the empty string, so the check above would accept any error for a
        // case that expects an empty rendering. This line makes such a case fail.
        EXPECT_FALSE(c.expected.empty()) << answer.error().Message();
      }
    }
  }

  // Outlives each Running, which is local to a test body or to Check, so the folder with the
  // fake's program and scenario exists for as long as its child does.
  testing_support::TempDir dir_;
};

// A rate is the worker's value times the algorithm's factor, cut toward zero. 1.15 * 100 is
// 114.99999999999999 in a double and gives 114, not 115; -1.9 gives -1. Values belong to workers
// by position, so with two workers and one value the second is reported as missing, while a null
// value reads 0.
TEST_F(QueryApiTest, LolMinerScalesEachWorkersValueAndChecksTheAnswer) {
  // In the short address form, 129 becomes bus 81, device 31 becomes 1f, 300 is refused because a
  // bus ends at 255, and "0a:0" because a is no decimal digit. 9223372036854775808 is one above
  // the largest signed 64-bit integer. 1e300 * 1e300 overflows even a double, so it must fail as a
  // range error before it is turned into an integer.
  Check(kLolMiner,
        {
            {"performance factor, truncated",
             R"({"Workers":[{"Index":0,"Name":"RTX","PCIE_Address":"1:0"}],
                 "Algorithms":[{"Algorithm":"Autolykos2","Performance_Factor":100,
                                "Worker_Performance":[1.15]}]})",
             "gpu 0 01:00.0 RTX [0 Autolykos2 114]"},
            {"two workers, one algorithm",
             R"({"Workers":[{"Index":0,"Name":"A","PCIE_Address":"1:0"},
                            {"Index":1,"Name":"B","PCIE_Address":"2:0"}],
                 "Algorithms":[{"Algorithm":"X","Performance_Factor":1,
                                "Worker_Performance":[10.9,20.2]}]})",
             "gpu 0 01:00.0 A [0 X 10]; gpu 1 02:00.0 B [0 X 20]"},
            // lolMiner writes bus and device in decimal, without a function:
            // "19:0" is the card lspci shows at 13:00.0.
            {"buses in decimal",
             R"({"Workers":[{"Index":0,"PCIE_Address":"19:0"},{"Index":1,"PCIE_Address":"10:0"},
                            {"Index":2,"PCIE_Address":"129:0"},{"Index":3,"PCIE_Address":"0:31"}],
                 "Algorithms":[{"Performance_Factor":1,"Worker_Performance":[1,2,3,4]}]})",
             "gpu 0 13:00.0 '' [0 '' 1]; gpu 1 0a:00.0 '' [0 '' 2]; gpu 2 81:00.0 '' [0 '' 3]; "
             "gpu 3 00:1f.0 '' [0 '' 4]"},
            {"the form with a function stays hexadecimal",
             R"({"Workers":[{"Index":0,"PCIE_Address":"13:00.0"}],
                 "Algorithms":[{"Performance_Factor":1,"Worker_Performance":[1]}]})",
             "gpu 0 13:00.0 '' [0 '' 1]"},
            {"a bus beyond one byte", R"({"Workers":[{"Index":0,"PCIE_Address":"300:0"}]})",
             "Workers[0].PCIE_Address: invalid PCI address: 300:0"},
            {"hexadecimal digits without a function",
             R"({"Workers":[{"Index":0,"PCIE_Address":"0a:0"}]})",
             "Workers[0].PCIE_Address: invalid PCI address: 0a:0"},
            {"toward zero", R"({"Workers":[{"Index":0}],"Algorithms":[
                 {"Performance_Factor":1,"Worker_Performance":[-1.9]}]})",
             "gpu 0 '' '' [0 '' -1]"},
            // An answer that names no device says what it lacked.
            {"no workers", R"({"Algorithms":[]})",
             R"( | lolMiner answer has no "Workers" list (its members: "Algorithms"))"},
            {"the older form", R"({"Session":{"Uptime":5},"GPUs":[{"Index":0}]})",
             R"( | lolMiner answer has no "Workers" list (its members: "GPUs", "Session"))"},
            {"no workers listed", R"({"Workers":[],"Algorithms":[]})",
             R"( | lolMiner answer's "Workers" list is empty)"},
            {"workers without rates", R"({"Workers":[{"Index":0,"PCIE_Address":"1:0"}]})",
             R"(gpu 0 01:00.0 '' | lolMiner answer has no "Algorithms" list (its members: "Workers"))"},
            {"keys in another case",
             R"({"workers":[{"index":3,"name":"a","pcie_address":"2:0"}],
                 "algorithms":[{"algorithm":"X","performance_factor":2,"worker_performance":[5]}]})",
             "gpu 3 02:00.0 a [0 X 10]"},
            // An absent or null member reads as its zero; a value of another
            // JSON type fails the answer.
            {"a missing index reads 0", R"({"Workers":[{"Name":"A"}],"Algorithms":[]})",
             R"(gpu 0 '' A | lolMiner answer's "Algorithms" list is empty)"},
            {"a null index reads 0", R"({"Workers":[{"Index":null,"Name":"A"}],"Algorithms":[]})",
             R"(gpu 0 '' A | lolMiner answer's "Algorithms" list is empty)"},
            {"a null name reads empty", R"({"Workers":[{"Index":1,"Name":null}],"Algorithms":[]})",
             R"(gpu 1 '' '' | lolMiner answer's "Algorithms" list is empty)"},
            {"a null performance value reads 0",
             R"({"Workers":[{"Index":0}],
                 "Algorithms":[{"Performance_Factor":2,"Worker_Performance":[null]}]})",
             "gpu 0 '' '' [0 '' 0]"},
            {"a missing factor reads 0",
             R"({"Workers":[{"Index":0}],"Algorithms":[{"Worker_Performance":[1]}]})",
             "gpu 0 '' '' [0 '' 0]"},
            {"a null factor reads 0",
             R"({"Workers":[{"Index":0}],
                 "Algorithms":[{"Performance_Factor":null,"Worker_Performance":[1]}]})",
             "gpu 0 '' '' [0 '' 0]"},
            {"null workers read as none", R"({"Workers":null,"Algorithms":null})",
             R"( | lolMiner answer has no "Workers" list (its members: none))"},
            {"an index as text", R"({"Workers":[{"Index":"0"}]})",
             "Workers[0].Index: expected an integer, found string"},
            {"an index with a fraction", R"({"Workers":[{"Index":1.5}]})",
             "Workers[0].Index: 1.5 is not a 64-bit integer"},
            {"a name as a number", R"({"Workers":[{"Index":0,"Name":5}]})",
             "Workers[0].Name: expected a string, found number"},
            {"a factor as text",
             R"({"Workers":[{"Index":0}],
                 "Algorithms":[{"Performance_Factor":"1","Worker_Performance":[1]}]})",
             "Algorithms[0].Performance_Factor: expected a number, found string"},
            {"a performance value as a flag",
             R"({"Workers":[{"Index":0}],
                 "Algorithms":[{"Performance_Factor":1,"Worker_Performance":[true]}]})",
             "Algorithms[0].Worker_Performance[0]: expected a number, found boolean"},
            {"workers as an object", R"({"Workers":{"Index":0}})",
             "Workers: expected an array, found object"},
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
            {"not JSON", "<html>", "not a JSON document"},
            {"status 500", "{}", "failed to query lolMiner: 500 Internal Server Error", 500},
        });
}

// The processor is reported as a single device without index or address, named after cpu.brand.
// Its rate has no algorithm name, hence the '' inside the brackets. Only total[0] counts, cut to a
// whole number: 1234.9 gives 1234.
TEST_F(QueryApiTest, XmrigReportsTheFirstTotalForTheProcessor) {
  // Three states are kept apart: an empty, null or absent total is an error, a null first entry is
  // an answer that still lacks its rate, and a 0 is a rate like any other. In [null,5] the 5 is
  // not taken as a substitute for the first entry.
  Check(kXmrig,
        {
            {"first total", R"({"hashrate":{"total":[1234.9,null,null]},
                                        "cpu":{"brand":"Ryzen 9"}})",
             "cpu - '' Ryzen 9 [0 '' 1234]"},
            {"empty total", R"({"hashrate":{"total":[]}})", "hashrate.total array is empty"},
            {"no total", R"({"cpu":{"brand":"x"}})", "hashrate.total array is empty"},
            // Null while XMRig starts: no figure yet, and no error of the
            // miner.
            {"null first", R"({"hashrate":{"total":[null,5]}})",
             "cpu - '' '' | XMRig answer has no rate yet: hashrate.total[0] is null"},
            {"the nulls after its start",
             R"({"hashrate":{"total":[null,null,null]},"cpu":{"brand":"Ryzen"}})",
             "cpu - '' Ryzen | XMRig answer has no rate yet: hashrate.total[0] is null"},
            {"zeros while preparing", R"({"hashrate":{"total":[0,0,0]}})", "cpu - '' '' [0 '' 0]"},
            {"a null total reads as empty", R"({"hashrate":{"total":null}})",
             "hashrate.total array is empty"},
            {"a null brand reads empty", R"({"hashrate":{"total":[5]},"cpu":{"brand":null}})",
             "cpu - '' '' [0 '' 5]"},
            {"no processor at all", R"({"hashrate":{"total":[5]}})", "cpu - '' '' [0 '' 5]"},
            {"a total as text", R"({"hashrate":{"total":["5"]}})",
             "hashrate.total[0]: expected a number, found string"},
            {"totals as text", R"({"hashrate":{"total":"5"}})",
             "hashrate.total: expected an array, found string"},
            {"a brand as a number", R"({"hashrate":{"total":[5]},"cpu":{"brand":7}})",
             "cpu.brand: expected a string, found number"},
            {"status 500", "{}", "failed to query XMRig: 500 Internal Server Error", 500},
        });
}

// A device counts only when its flag is the JSON value true. Absent, null and false all leave it
// out, but the text "true" and the number 1 fail the whole answer.
TEST_F(QueryApiTest, RigelReportsOnlySelectedDevices) {
  // Algorithm names come from the keys of a device's own hashrate object, not from the top-level
  // "algorithm". A selected device without rates is still reported, with no note of anything
  // lacking. If devices exist but none is selected, the note differs from the one for a missing
  // list, so the two can be told apart.
  Check(
      kRigel,
      {
          {"selected only",
           R"({"algorithm":"kawpow","devices":[
                 {"id":0,"selected":true,"name":"A","pci_address":"01:00.0","hashrate":{"kawpow":100.7}},
                 {"id":1,"selected":false,"name":"B","pci_address":"02:00.0","hashrate":{"kawpow":5}}]})",
           "gpu 0 01:00.0 A [0 kawpow 100]"},
          // An absent or null member reads as its zero; a value of another
          // JSON type fails the answer.
          {"a device without the flag is skipped",
           R"({"devices":[{"id":0,"name":"A","hashrate":{"kawpow":5}},
                          {"id":1,"selected":true,"name":"B","hashrate":{"kawpow":6}}]})",
           "gpu 1 '' B [0 kawpow 6]"},
          {"a null flag is skipped too",
           R"({"devices":[{"id":0,"selected":null,"name":"A","hashrate":{"kawpow":5}}]})",
           R"( | Rigel answer has no device with "selected": true)"},
          {"devices lacking the flag",
           R"({"devices":[{"id":0,"name":"A","hashrate":{"kawpow":5}}]})",
           R"( | Rigel answer has no device with "selected": true)"},
          {"no devices", R"({"algorithm":"kawpow"})",
           R"( | Rigel answer has no "devices" list (its members: "algorithm"))"},
          {"a null rate reads 0",
           R"({"devices":[{"id":0,"selected":true,"hashrate":{"kawpow":null}}]})",
           "gpu 0 '' '' [0 kawpow 0]"},
          {"a missing id reads 0", R"({"devices":[{"selected":true,"name":"A"}]})", "gpu 0 '' A"},
          {"a null id and rates", R"({"devices":[{"id":null,"selected":true,"hashrate":null}]})",
           "gpu 0 '' ''"},
          {"a flag as text", R"({"devices":[{"id":0,"selected":"true"}]})",
           "devices[0].selected: expected a boolean, found string"},
          {"a flag as a number", R"({"devices":[{"id":0,"selected":1}]})",
           "devices[0].selected: expected a boolean, found number"},
          {"an id as text", R"({"devices":[{"id":"0","selected":true}]})",
           "devices[0].id: expected an integer, found string"},
          {"rates as a list", R"({"devices":[{"id":0,"selected":true,"hashrate":[5]}]})",
           "devices[0].hashrate: expected an object, found array"},
          {"a rate as text", R"({"devices":[{"id":0,"selected":true,"hashrate":{"kawpow":"1"}}]})",
           "devices[0].hashrate.kawpow: expected a number, found string"},
          {"status 500", "{}", "failed to query rigel miner: 500 Internal Server Error", 500},
      });
}

// Rates sit in an object under keys made of "gpu" and a number. In the first case the object holds
// only gpu0, so device 0 gets 55 from 55.5 and device 1, for which there is no gpu1, gets 0 and
// stays in the answer.
TEST_F(QueryApiTest, SrbMinerFindsEachDevicesRateByItsId) {
  // The bus is a plain JSON number and is written into the address in hexadecimal, with device and
  // function as 00.0: 42 becomes 2a:00.0. A missing bus therefore gives 00:00.0 and not an empty
  // address, unlike a lolMiner worker without PCIE_Address.
  Check(kSrbMiner,
        {
            {"a missing member gives 0",
             R"({"gpu_devices":[{"id":0,"bus_id":1,"model":"A"},{"id":1,"bus_id":42,"model":"B"}],
                 "algorithms":[{"name":"kawpow","hashrate":{"gpu":{"gpu0":55.5}}}]})",
             "gpu 0 01:00.0 A [0 kawpow 55]; gpu 1 2a:00.0 B [0 kawpow 0]"},
            // An absent or null member reads as its zero; a value of another
            // JSON type fails the answer.
            {"a missing bus reads 0", R"({"gpu_devices":[{"id":0}],"algorithms":[]})",
             R"(gpu 0 00:00.0 '' | SRBMiner answer's "algorithms" list is empty)"},
            {"no devices", R"({"algorithms":[]})",
             R"( | SRBMiner answer has no "gpu_devices" list (its members: "algorithms"))"},
            {"a null id and bus read 0",
             R"({"gpu_devices":[{"id":null,"bus_id":null,"model":"A"}],
                 "algorithms":[{"name":"x","hashrate":{"gpu":{"gpu0":7}}}]})",
             "gpu 0 00:00.0 A [0 x 7]"},
            {"a null rate reads 0",
             R"({"gpu_devices":[{"id":0,"bus_id":1}],
                 "algorithms":[{"name":"x","hashrate":{"gpu":{"gpu0":null}}}]})",
             "gpu 0 01:00.0 '' [0 x 0]"},
            {"a bus as text", R"({"gpu_devices":[{"id":0,"bus_id":"1"}]})",
             "gpu_devices[0].bus_id: expected an integer, found string"},
            {"a model as a number", R"({"gpu_devices":[{"id":0,"model":3}]})",
             "gpu_devices[0].model: expected a string, found number"},
            {"a rate as text",
             R"({"gpu_devices":[{"id":0}],
                 "algorithms":[{"name":"x","hashrate":{"gpu":{"gpu0":"7"}}}]})",
             "algorithms[0].hashrate.gpu.gpu0: expected a number, found string"},
            {"status 500", "{}", "failed to query SRBMiner: 500 Internal Server Error", 500},
        });
}

// Guards the other tests: it shows that the arguments built by GenerateArgs reach the program
// unchanged, in number, order and content.
TEST_F(QueryApiTest, TheFakeRecordsTheArgumentsItWasStartedWith) {
  Running running = Start(kSrbMiner);
  auto starts = fakes::FakeMinerStarts(running.folder);
  // Must hold before starts[0] is read. One entry is expected because the folder is new in this
  // test and the miner is started once.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], running.args);
}

// The fake renders its scenario's devices in each miner's own form, which
// the adapters read back as they were given.
TEST_F(QueryApiTest, TheFakeAnswersEachMinersFormFromItsDevices) {
  // Sets devices and no body, so the fake has to write the JSON itself; the table tests do the
  // opposite and hand it the finished text.
  fakes::FakeMinerScenario scenario;
  // The rates are a list in braces inside each device. 1500.5 has a fraction on purpose: each
  // adapter must report 1500.
  scenario.devices = {{0, "01:00.0", "Card A", {1500.5}}, {1, "02:00.0", "Card B", {20}}};
  // XMRig's form has room for one processor and no address, so the second card and both addresses
  // are gone from its line. lolMiner's algorithm name is in capitals and SRBMiner's is not,
  // because the adapters pass the name on as the miner spells it.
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
    // Lives for one pass of the loop, and each pass has its own process record and folder, so the
    // miners do not share an address record or a scenario.
    Running running = Start(miner, scenario);
    auto answer = Query(miner, running.process);
    // Stops the test before the next line reads an answer that does not exist.
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(Render(*answer), expected);
  }
}

TEST_F(QueryApiTest, TheFakeEndsAfterItsTimeWithItsCode) {
  fakes::FakeMinerScenario scenario;
  // Makes Start return without waiting for the listening line, which matters for a program that
  // ends after 50 ms.
  scenario.listen = false;
  scenario.exit_after_ms = 50;
  scenario.exit_code = 3;
  Running running = Start(kRigel, scenario);
  // The 20 seconds are only an upper limit for a slow machine; Wait gives the exit code, which
  // must be the 3 set above.
  EXPECT_EQ(running.child->Wait(std::chrono::seconds(20)), 3);
}

// An answer is held whole in memory to be decoded: one larger than the cap
// is refused as it arrives, whatever it holds.
TEST_F(QueryApiTest, AnAnswerOverTheSizeCapIsRefused) {
  Running running = Start(kRigel);
  // A complete, valid answer. JSON allows white space after the value, so padding it with spaces
  // changes its size and nothing else.
  const std::string answer = R"({"devices":[{"id":0,"selected":true,"hashrate":{"kawpow":5}}]})";
  const size_t cap = static_cast<size_t>(miners::kApiMaxBytes);
  // 16u << 20 is 16 * 1048576 = 16777216, the number spelled out in the error text below. Changing
  // the cap fails here first, and the text has to be changed along with it.
  ASSERT_EQ(cap, 16u << 20);
  fakes::FakeMinerScenario scenario;
  // Fills the body up to exactly the cap, answer included, to show that the limit itself is still
  // accepted.
  scenario.body = answer + std::string(cap - answer.size(), ' ');
  fakes::WriteFakeMinerScenario(running.folder, scenario);
  // Room for a slow machine: 16 MiB pass through the fake on every query.
  const std::chrono::seconds timeout(60);
  auto at_cap = Query(kRigel, running.process, timeout);
  ASSERT_TRUE(at_cap) << at_cap.error().Message();
  EXPECT_EQ(Render(*at_cap), "gpu 0 '' '' [0 kawpow 5]");

  // One more space makes 16777217 bytes, the smallest body that must be refused. As the JSON stays
  // valid, size can be the only reason.
  scenario.body->push_back(' ');
  // The change above touched only the copy in memory; the fake sees it once the scenario is
  // written again.
  fakes::WriteFakeMinerScenario(running.folder, scenario);
  auto over = Query(kRigel, running.process, timeout);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("body larger than 16777216 bytes"));
}

TEST_F(QueryApiTest, AMinerThatNeverAnswersTimesOut) {
  // Started with the default scenario, so that Start sees the miner listening as usual; it is told
  // to hang only afterwards.
  Running running = Start(kLolMiner);
  fakes::FakeMinerScenario scenario;
  scenario.hang = true;
  fakes::WriteFakeMinerScenario(running.folder, scenario);
  // A short timeout of its own keeps the test quick, as the query is expected to use up all of it.
  auto answer = Query(kLolMiner, running.process, std::chrono::milliseconds(300));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().Message(), HasSubstr("timed out"));
}

TEST_F(QueryApiTest, NoMinerListeningIsATransportError) {
  // Stores a process with an address but starts no program for it, so the port was free when
  // chosen and nothing from this test answers there.
  int64_t process = MinerProcess(kRigel, 2, kGpu, kNvidia, FreePortAddress());
  auto answer = Query(kRigel, process);
  ASSERT_FALSE(answer);
  // Checks only the host, since the port differs from run to run. An error that names the address
  // tells the user which miner could not be reached.
  EXPECT_THAT(answer.error().Message(), HasSubstr("127.0.0.1"));
}

}  // namespace
}  // namespace miners_test
