// Candidates, the choice of stored devices, and the desired processes with
// their grouping and comparison.
#include "daemon/mining/desired.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "daemon/mining/candidates.h"
#include "daemon/mining/choice.h"
#include "tests/mining/mining_fixture.h"

namespace mining {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr int64_t kNvidiaGpu = 202;
constexpr int64_t kAmdGpu = 201;

// Keeps the order of the list, so ElementsAre on the result also checks how the candidates are
// sorted.
std::vector<int64_t> Ids(const std::vector<std::shared_ptr<store::MinerVersion>>& versions) {
  std::vector<int64_t> ids;
  for (const auto& v : versions) ids.push_back(v->ID);
  return ids;
}

class CandidatesTest : public mining_testing::MiningTest {};

// Of each miner just the newest version is looked at, here 200 over 100. Miner 1 therefore gives
// new1 alone, and miner 4 gives nothing: its newest version does not implement combination 2, and
// the older one that does is not taken instead. Miner 2 supports other cards, miner 3 has no
// version, and miner 5 appears under both combinations it implements.
TEST_F(CandidatesTest, NewestVersionOfEveryMinerThatImplementsAndSupports) {
  int64_t old1 = AddMinerVersion(1, 100);
  int64_t new1 = AddMinerVersion(1, 200);
  Implement(old1, 2, {kNvidiaGpu});
  Implement(new1, 2, {kNvidiaGpu});
  Implement(AddMinerVersion(2, 100), 2, {kAmdGpu});  // not for NVIDIA cards
  Insert("INSERT INTO miner (id, name, updated_at) VALUES (3, 'versionless', 0)");
  int64_t old4 = AddMinerVersion(4, 100);
  AddMinerVersion(4, 200);  // the newest no longer implements it
  Implement(old4, 2, {kNvidiaGpu});
  int64_t new5 = AddMinerVersion(5, 100);
  Implement(new5, 2, {kNvidiaGpu});
  Implement(new5, 3, {kNvidiaGpu});

  int64_t card = AddDevice({});
  auto miners = DeviceAlgorithmCombinationMiners(client_, card, 2);
  ASSERT_TRUE(miners) << miners.error().Message();
  EXPECT_THAT(Ids(*miners), ElementsAre(new1, new5));
  EXPECT_EQ((*miners)[0]->Edges.Miner->ID, 1);

  auto combinations = DeviceAlgorithmCombinationsMiners(client_, card);
  ASSERT_TRUE(combinations);
  ASSERT_EQ(combinations->size(), 2u);
  EXPECT_EQ((*combinations)[0].AlgorithmCombination->ID, 2);
  EXPECT_THAT(Ids((*combinations)[0].Miners), ElementsAre(new1, new5));
  EXPECT_EQ((*combinations)[1].AlgorithmCombination->ID, 3);
  EXPECT_THAT(Ids((*combinations)[1].Miners), ElementsAre(new5));

  // Integrated graphics get no candidate, although the same versions support a card of this type
  // and vendor. The result is a success, and combinations without a candidate are left out and not
  // listed with no miners.
  int64_t integrated = AddDevice({.integrated = true});
  EXPECT_THAT(DeviceAlgorithmCombinationMiners(client_, integrated, 2).value(), IsEmpty());
  EXPECT_THAT(DeviceAlgorithmCombinationsMiners(client_, integrated).value(), IsEmpty());
}

TEST_F(CandidatesTest, AMissingDeviceOrFamilyIsAnErrorNotAnEmptyRecord) {
  auto missing = DeviceAlgorithmCombinationMiners(client_, 999, 2);
  ASSERT_FALSE(missing);
  // The outer text names the device, and the cause stays recognisable: IsNotFound must see through
  // the added context.
  EXPECT_EQ(missing.error().Message(), "failed to load device 999: store: device not found");
  EXPECT_TRUE(store::IsNotFound(missing.error()));
  EXPECT_FALSE(DeviceAlgorithmCombinationsMinersWithStats(client_, 999));
  EXPECT_FALSE(DeviceDesiredAlgorithmCombinationMinerVersion(client_, 999));

  // The device is stored, but its type and vendor have no family; that must be reported and not
  // pass for a device without candidates.
  int64_t nvidia_cpu = AddDevice({.type = 1, .vendor = 2});  // no such family
  auto no_family = DeviceAlgorithmCombinationsMiners(client_, nvidia_cpu);
  ASSERT_FALSE(no_family);
  EXPECT_TRUE(store::IsNotFound(no_family.error()));
}

TEST_F(CandidatesTest, StatisticsFollowTheCombinationsClocksAndExclusionsTheMiner) {
  int64_t version = AddMinerVersion(1, 100);
  Implement(version, 2, {kNvidiaGpu});
  SetReward(2, 1);
  int64_t card = AddDevice({});
  Insert(
      fmt::format("INSERT INTO device_algorithm_combination_configuration (device_id, "
                  "algorithm_combination_id, core_clock_locked) VALUES ({}, 2, 1500)",
                  card));
  Insert(
      fmt::format("INSERT INTO device_algorithm_combination_miner_configuration (device_id, "
                  "algorithm_combination_id, miner_id, disabled) VALUES ({}, 2, 1, 1)",
                  card));
  // The run repeats the locked clock of 1500 stored for the combination, so it was measured under
  // the settings whose statistics are asked for. With a reward of 1, the sample's 100 is expected
  // back as Profitability 100.
  auto run = AddRun({.version_id = version,
                     .combination_id = 2,
                     .device_id = card,
                     .start = 1000,
                     .duration_ms = 95000,
                     .tuning = {.CoreClockLocked = 1500}});
  AddSample(run, 1000, 70000, 2, 100);

  auto with = DeviceAlgorithmCombinationsMinersWithStats(client_, card);
  ASSERT_TRUE(with) << with.error().Message();
  ASSERT_EQ(with->size(), 1u);
  const auto& combination = (*with)[0];
  EXPECT_EQ(combination.Configuration->CoreClockLocked, 1500);
  ASSERT_EQ(combination.Miners.size(), 1u);
  EXPECT_EQ(combination.Miners[0].Stats.BenchmarkSuccess, true);
  EXPECT_EQ(combination.Miners[0].Stats.Profitability, 100);
  // A disabled miner stays in the list with its statistics; passing over it is left to the choice,
  // which reads this flag.
  EXPECT_EQ(combination.Miners[0].Configuration->Disabled, true);

  // After a reset the run no longer decides anything.
  Insert(fmt::format("INSERT INTO benchmark_reset (reading_id) VALUES ({})", AddReading(2000)));
  // The reset hangs on a reading dated 2000, after the run's start at 1000. The verdict goes back
  // to undecided, not to failed, so the candidate can be benchmarked again.
  with = DeviceAlgorithmCombinationsMinersWithStats(client_, card);
  ASSERT_TRUE(with);
  EXPECT_EQ((*with)[0].Miners[0].Stats.BenchmarkSuccess, std::nullopt);
}

// ---- Desired processes ----

class DesiredTest : public mining_testing::MiningTest {
 protected:
  void SetUp() override {
    MiningTest::SetUp();
    version_ = AddMinerVersion(1, 100);
    // The version supports both vendors, so when two cards land in different processes it is the
    // grouping that parts them and not a missing candidate.
    Implement(version_, 2, {kNvidiaGpu, kAmdGpu});
    // The combination's coin has a pool on this computer: without one, its
    // candidates could not start.
    AddPool(1, 2, "a");
  }

 public:
  // Public because GroupingCase, which stands outside the fixture, holds a list of these.
  struct Card {
    DeviceSpec spec{};
    // Its configuration of the combination, stored when any value is set.
    Tuning tuning{};
    bool disabled = false;
  };

 protected:
  // A new reading with these cards, listed in reverse order of their ids.
  // Returns the ids in the order given.
  std::vector<int64_t> Observe(const std::vector<Card>& cards) {
    std::vector<int64_t> ids;
    for (const Card& card : cards) {
      int64_t id = AddDevice(card.spec);
      ids.push_back(id);
      if (card.tuning.Any()) {
        std::string columns, values;
        // Names and values grow side by side, each with a leading comma, and an unset value is
        // left out so that its column stays NULL. An offset of 100 alone adds ",
        // core_clock_vf_offset" to the names and ", 100" to the values.
        for (const auto& [column, value] : TuningColumns(card.tuning)) {
          if (!value) continue;
          columns += fmt::format(", {}", column);
          values += fmt::format(", {}", *value);
        }
        Insert(
            fmt::format("INSERT INTO device_algorithm_combination_configuration (device_id, "
                        "algorithm_combination_id{}) VALUES ({}, 2{})",
                        columns, id, values));
      }
      if (card.disabled) {
        Insert(fmt::format("INSERT INTO device_configuration (device_id, disabled) VALUES ({}, 1)",
                           id));
      }
    }
    // Each call makes a new reading, and DesiredProcesses is expected to go by this one: cards of
    // earlier rounds in the same test stay stored but must not come back.
    reading_ = AddReading(0);
    // The body sees size - 1 down to 0, and an empty list skips it. Card i sits at 256 * (i + 1),
    // that is on bus i + 1. Storing the last card first gives the later check for sorted devices
    // something to catch.
    for (size_t i = ids.size(); i-- > 0;) AddDeviceReading(reading_, ids[i], 256 * (i + 1));
    return ids;
  }

  // The six values under their column names.
  static std::vector<std::pair<std::string, std::optional<int64_t>>> TuningColumns(
      const Tuning& tuning) {
    // The names go into an INSERT as they are, so they must match the table's columns; a value
    // missing here would silently be left out of the stored tuning.
    return {{"core_clock_locked", tuning.CoreClockLocked},
            {"core_clock_vf_offset", tuning.CoreClockVfOffset},
            {"memory_clock_locked", tuning.MemoryClockLocked},
            {"memory_clock_vf_offset", tuning.MemoryClockVfOffset},
            {"power_limit", tuning.PowerLimit},
            {"fan_speed", tuning.FanSpeed}};
  }

  int64_t version_ = 0;
  int64_t reading_ = 0;
};

struct GroupingCase {
  const char* name;
  std::vector<DesiredTest::Card> cards;
  bool pause;
  // Per process, the positions of its cards in `cards`.
  std::vector<std::vector<int>> want;
};

// Cards share a process when they choose the same version and combination, have the same
// ProcessKey and carry no tuning. Two untuned 8192 MiB cards give one process; tuning on one of
// them gives two, and so does equal tuning on both, since a tuned card runs alone.
TEST_F(DesiredTest, GroupsDevicesWithEqualChoicesAndAlikeHardware) {
  const std::optional<int64_t> k8192 = 8192;
  const GroupingCase cases[] = {
      {"two identical cards share one process",
       {{{.memory_size = k8192}}, {{.memory_size = k8192}}},
       false,
       {{0, 1}}},
      {"tuning on one card gives it a process of its own",
       {{{.memory_size = k8192}, {.CoreClockVfOffset = 100}}, {{.memory_size = k8192}}},
       false,
       {{0}, {1}}},
      {"equal tuning on both still gives two",
       {{{.memory_size = k8192}, {.CoreClockVfOffset = 100}},
        {{.memory_size = k8192}, {.CoreClockVfOffset = 100}}},
       false,
       {{0}, {1}}},
      {"8192 and 8000 MiB fall in different memory classes",
       {{{.memory_size = k8192}}, {{.memory_size = 8000}}},
       false,
       {{0}, {1}}},
      {"another vendor is other hardware",
       {{{.memory_size = k8192}}, {{.vendor = 1, .memory_size = k8192}}},
       false,
       {{0}, {1}}},
      {"a disabled card and one without a choice run nothing",
       {{{.memory_size = k8192}, {}, true}, {{.type = 1, .vendor = 2}}, {{}}},
       false,
       {{2}}},
      {"pause gives none", {{{.memory_size = k8192}}, {{.memory_size = k8192}}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> ids = Observe(c.cards);
    auto desired = DesiredProcesses(client_, c.pause);
    // A card that gets no choice must not fail the whole call: type 1 with vendor 2 has no family,
    // which is an error when that card's candidates are asked for directly, yet here the third
    // card still gets its process.
    ASSERT_TRUE(desired) << desired.error().Message();
    std::vector<std::vector<int64_t>> got, want;
    for (const auto& process : *desired) {
      EXPECT_EQ(process->Edges.MinerVersion->ID, version_);
      EXPECT_EQ(process->Edges.AlgorithmCombination->ID, 2);
      EXPECT_EQ(process->Edges.Reading->ID, reading_);
      std::vector<int64_t> devices;
      for (const auto& pd : process->Edges.ProcessDevices) devices.push_back(pd->DeviceID);
      // EqualProcesses compares devices position by position, so an unsorted list could make an
      // unchanged process look like a new one.
      EXPECT_TRUE(std::ranges::is_sorted(devices));
      got.push_back(devices);
    }
    for (const auto& group : c.want) {
      std::vector<int64_t> devices;
      for (int i : group) devices.push_back(ids[i]);
      want.push_back(devices);
    }
    // The order of the processes is left open, so both sides are sorted first.
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
  }
}

// Two alike cards whose tuning differs in one value must not share a
// process: one of them would run with the other's setting.
TEST_F(DesiredTest, CardsTunedApartRunApartEachWithItsOwnValues) {
  using Field = std::optional<int64_t> Tuning::*;
  const std::pair<const char*, Field> fields[] = {
      {"core clock locked", &Tuning::CoreClockLocked},
      {"core clock offset", &Tuning::CoreClockVfOffset},
      {"memory clock locked", &Tuning::MemoryClockLocked},
      {"memory clock offset", &Tuning::MemoryClockVfOffset},
      {"power limit", &Tuning::PowerLimit},
      {"fan speed", &Tuning::FanSpeed},
  };
  struct Pair {
    const char* name;
    std::optional<int64_t> first, second;
  };
  const Pair pairs[] = {
      {"different values", 60, 70},
      {"set on one card only", 60, std::nullopt},
      // Each value belongs to its own card's configuration.
      {"equal values", 60, 60},
  };
  for (const auto& [field_name, field] : fields) {
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(fmt::format("{}: {}", field_name, pair.name));
      // Alike in every other value: unset.
      Tuning first, second;
      first.*field = pair.first;
      second.*field = pair.second;
      // Each of the 6 * 3 = 18 rounds gets new cards and a new reading; the cards are alike in
      // type, vendor and memory, so nothing but the tuning can part them.
      std::vector<int64_t> ids =
          Observe({{{.memory_size = 8192}, first}, {{.memory_size = 8192}, second}});

      auto desired = DesiredProcesses(client_, false);
      ASSERT_TRUE(desired) << desired.error().Message();
      std::map<int64_t, Tuning> run;
      for (const auto& process : *desired) {
        // This has to end the test, since a process with no device would make the [0] below read
        // past the end.
        ASSERT_EQ(process->Edges.ProcessDevices.size(), 1u) << "a process shared by two cards";
        const auto& device = *process->Edges.ProcessDevices[0];
        run[device.DeviceID] = TuningOf(device);
      }
      // Comparing whole maps also catches a card that got no process and a value that leaked: for
      // 60 and unset, the second card must come back with all six values empty.
      EXPECT_EQ(run, (std::map<int64_t, Tuning>{{ids[0], first}, {ids[1], second}}));
    }
  }
}

TEST_F(DesiredTest, AProcessCarriesItsTuningAndOnlyThisComputersPools) {
  int64_t other_computer = AddComputer();
  AddPool(1, 2, "b");
  // This pool has the right coin but the wrong computer, and the next one the right computer but
  // the wrong coin. Host a was added in SetUp.
  AddPool(other_computer, 2, "old-account");
  AddPool(1, 3, "other-coin");
  std::vector<int64_t> ids = Observe({{{.memory_size = 8192}, {.CoreClockVfOffset = 100}}});

  auto desired = DesiredProcesses(client_, false);
  ASSERT_TRUE(desired) << desired.error().Message();
  ASSERT_EQ(desired->size(), 1u);
  const auto& process = *desired->front();
  std::vector<std::string> hosts;
  for (const auto& pool : process.Edges.Pools) hosts.push_back(pool->Host);
  std::ranges::sort(hosts);
  EXPECT_THAT(hosts, ElementsAre("a", "b"));
  ASSERT_EQ(process.Edges.ProcessDevices.size(), 1u);
  EXPECT_EQ(process.Edges.ProcessDevices[0]->DeviceID, ids[0]);
  EXPECT_EQ(TuningOf(*process.Edges.ProcessDevices[0]), Tuning{.CoreClockVfOffset = 100});
}

// Before the first reading no card is known to be present; that is an ordinary state with an empty
// result, not an error.
TEST_F(DesiredTest, NoReadingGivesNoProcess) {
  auto desired = DesiredProcesses(client_, false);
  ASSERT_TRUE(desired);
  EXPECT_THAT(*desired, IsEmpty());
}

// The last number is the memory in whole GiB, rounded down: 8192 / 1024 = 8, while 8000 / 1024 =
// 7.8 gives 7. An unknown size gives 0, so such a device still has a key.
TEST(ProcessKeyTest, TypeVendorAndMemoryClass) {
  struct Case {
    int64_t type, vendor;
    std::optional<int64_t> memory;
    const char* key;
  };
  const Case cases[] = {
      {2, 1, 8192, "2 1 8"}, {2, 1, 8000, "2 1 7"}, {1, 3, std::nullopt, "1 3 0"}};
  for (const auto& c : cases) {
    store::Device device;
    device.TypeID = c.type;
    device.VendorID = c.vendor;
    device.MemorySize = c.memory;
    EXPECT_EQ(ProcessKey(device), c.key);
  }
}

// ---- Sameness and difference ----

std::shared_ptr<store::Process> Proc(int64_t version, int64_t combination,
                                     std::vector<std::pair<int64_t, std::optional<int64_t>>> fans,
                                     const std::string& pool = "a") {
  // Builds a process in memory, without the database. The fan speed is the one tuning value it
  // sets, and the order of fans becomes the order of the devices.
  auto p = std::make_shared<store::Process>();
  p->Edges.MinerVersion = std::make_shared<store::MinerVersion>();
  p->Edges.MinerVersion->ID = version;
  p->Edges.AlgorithmCombination = std::make_shared<store::AlgorithmCombination>();
  p->Edges.AlgorithmCombination->ID = combination;
  for (const auto& [device, fan] : fans) {
    auto pd = std::make_shared<store::ProcessDevice>();
    pd->DeviceID = device;
    pd->FanSpeed = fan;
    p->Edges.ProcessDevices.push_back(pd);
  }
  auto stored_pool = std::make_shared<store::Pool>();
  stored_pool->Host = pool;
  p->Edges.Pools.push_back(stored_pool);
  return p;
}

// The pool is no part of the signature, so a changed pool alone does not make a running process
// look different. A fan at 70 instead of 60, an unset fan, a missing device, another version or
// combination, and the same devices in another order all do.
TEST(EqualProcessesTest, SignatureOfVersionCombinationAndDevicesInOrder) {
  auto running = Proc(1, 2, {{3, 60}, {5, 60}});
  const std::pair<std::shared_ptr<store::Process>, bool> cases[] = {
      {Proc(1, 2, {{3, 60}, {5, 60}}, "another pool"), true},
      {Proc(1, 2, {{3, 60}, {5, 70}}), false},
      {Proc(1, 2, {{3, 60}, {5, std::nullopt}}), false},
      {Proc(1, 2, {{5, 60}, {3, 60}}), false},
      {Proc(1, 2, {{3, 60}}), false},
      {Proc(9, 2, {{3, 60}, {5, 60}}), false},
      {Proc(1, 9, {{3, 60}, {5, 60}}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(EqualProcesses(running, cases[i].first), cases[i].second) << "case " << i;
  }
}

// Diff returns the entries of its first list that have no equal in the second, in their own order.
// With running first that is what to stop, with desired first what to start. Here same differs
// from kept in its pool alone, so neither is touched, while retuned has a fan at 70 instead of 60
// and must start.
TEST(EqualProcessesTest, DiffStopsWhatIsNoLongerWantedAndStartsWhatIsNew) {
  auto kept = Proc(1, 2, {{3, 60}, {5, 60}});
  auto gone = Proc(1, 2, {{7, std::nullopt}});
  auto same = Proc(1, 2, {{3, 60}, {5, 60}}, "refreshed pool");
  auto retuned = Proc(1, 2, {{3, 60}, {5, 70}});
  Processes running{kept, gone};
  Processes desired{retuned, same};
  EXPECT_THAT(Diff(running, desired, EqualProcesses), ElementsAre(gone));
  EXPECT_THAT(Diff(desired, running, EqualProcesses), ElementsAre(retuned));
  // With nothing desired, as under pause, both running processes are to be stopped.
  EXPECT_THAT(Diff(running, Processes{}, EqualProcesses), ElementsAre(kept, gone));
}

}  // namespace
}  // namespace mining
