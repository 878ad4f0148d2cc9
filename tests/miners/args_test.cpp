// Command lines of the four miners, built from a stored process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/miners/miner.h"
#include "daemon/store/core/errors.h"
#include "tests/miners/miner_fixture.h"

namespace miners_test {
namespace {

using Args = std::vector<std::string>;
using testing::ElementsAre;
using testing::HasSubstr;

// Each test stores a process through the helpers of MinerStoreTest, and Generate loads it back
// with its related records and hands it to one miner's GenerateArgs. MustGenerate serves the tests
// that expect a command line, and Generate the ones that expect an error. Tuning has to be stored
// between OneDevice, which sets device_, and the generation, because the process is read from the
// store at that moment.
class GenerateArgsTest : public MinerStoreTest {
 protected:
  // The process with one card (or the processor) at `address`, its pool
  // "<coin>.example:3100" with wallet "9wallet" and worker "rig1".
  int64_t OneDevice(int64_t miner, int64_t combination, int64_t type, int64_t address,
                    const std::string& coin, int64_t coin_algorithm) {
    // The vendor follows from the type: a card is stored as Nvidia, so that rigel counts it too,
    // and the processor as AMD. The id goes to device_ because the return value is already taken
    // by the process.
    device_ = AddDevice(type, type == kCpu ? kAmd : kNvidia);
    int64_t reading = AddReading();
    AddDeviceReading(reading, device_, address);
    // The process refers to the reading, and the reading holds the device's address. Device
    // indexes and the API port are derived from there, so a process without a device reading would
    // have nothing to derive them from.
    int64_t process = AddProcess(miner, combination, reading, {device_});
    // The pool is linked by coin algorithm, apart from the combination that the process runs.
    // Passing two that do not belong together stores a process whose pool cannot be found.
    LinkPool(process, coin_algorithm, coin + ".example", 3100, "9wallet", "rig1");
    return process;
  }

  tolvane::Result<Args> Generate(int64_t miner_id, int64_t process) {
    auto loaded = miners::LoadProcessForArgs(client_, process);
    // A load error is passed on unchanged, so a test sees one error whether the loading or the
    // generating failed.
    if (!loaded) return std::unexpected(loaded.error());
    // Ids start at 1 and the list is in id order, so xmrig with id 3 is at index 2. The
    // Descriptors test below holds the list to that order.
    const miners::MinerInfo& miner = miners::miners().at(miner_id - 1);
    return miner.GenerateArgs(context(), **loaded);
  }

  Args MustGenerate(int64_t miner_id, int64_t process) {
    auto args = Generate(miner_id, process);
    // The check is not fatal: a failure prints the error's message and the test goes on with an
    // empty list, which then fails the caller's comparison too. The message is read only when the
    // check fails, when there is an error to read.
    EXPECT_TRUE(args) << args.error().Message();
    return args.value_or(Args{});
  }

  // The device of the latest OneDevice call. It stays 0 in tests that add their devices
  // themselves.
  int64_t device_ = 0;
};

TEST_F(GenerateArgsTest, LolMinerGoldenLineWithOnlyThePowerLimitSet) {
  int64_t process = OneDevice(kLolMiner, 3, kGpu, Pci(1, 0), "erg", 3);
  // One value is set and the other five stay unset in the same tuning row, so \"--pl\" gets 200
  // while the other five tuning flags get lolMiner's \"*\".
  SetTuning(device_, 3, "power_limit = 200");
  // The whole list is compared, so a missing, extra or moved argument fails the test. The card at
  // Pci(1, 0) gives port 12001, which has to agree in \"--apiport\" and in the log file's name.
  // That name also has the algorithm in lower case, unlike the argument \"AUTOLYKOS2\".
  EXPECT_EQ(MustGenerate(kLolMiner, process),
            (Args{"--algo",     "AUTOLYKOS2",
                  "--pool",     "stratum+tcp://erg.example:3100",
                  "--user",     "9wallet/rig1",
                  "--pass",     "x",
                  "--apihost",  "127.0.0.1",
                  "--apiport",  "12001",
                  "--log",      "on",
                  "--logfile",  "logs/1700000000123_erg_autolykos2_lolminer_12001_log.txt",
                  "--watchdog", "off",
                  "--devices",  "0",
                  "--cclk",     "*",
                  "--coff",     "*",
                  "--mclk",     "*",
                  "--moff",     "*",
                  "--pl",       "200",
                  "--fan",      "*"}));
}

TEST_F(GenerateArgsTest, RigelGoldenLineNumbersItsGroup) {
  int64_t process = OneDevice(kRigel, 2, kGpu, Pci(1, 0), "rvn", 2);
  // The six values all differ, so two swapped flags would show. The negative offset has to arrive
  // as \"-100\", an argument of its own after \"--cclock\".
  SetTuning(device_, 2,
            "core_clock_locked = 1500, core_clock_vf_offset = -100, memory_clock_locked = 5000, "
            "memory_clock_vf_offset = 800, power_limit = 180, fan_speed = 65");
  // Even a single algorithm is numbered: \"--a1\" opens the group, and the coin, URL, user and
  // password carry the matching \"[1]\". The options after them belong to the whole process and
  // have no number.
  EXPECT_EQ(MustGenerate(kRigel, process),
            (Args{"--a1",
                  "kawpow",
                  "--coin",
                  "[1]rvn",
                  "--url",
                  "[1]stratum+tcp://rvn.example:3100",
                  "--username",
                  "[1]9wallet/rig1",
                  "--password",
                  "[1]x",
                  "--api-bind",
                  "127.0.0.1:12001",
                  "--log-file",
                  "logs/1700000000123_rvn_kawpow_rigel_12001_log.txt",
                  "--dag-reset-mclock",
                  "off",
                  "--no-watchdog",
                  "--devices",
                  "0",
                  "--lock-cclock",
                  "1500",
                  "--cclock",
                  "-100",
                  "--lock-mclock",
                  "5000",
                  "--mclock",
                  "800",
                  "--pl",
                  "180",
                  "--fan-control",
                  "65"}));
}

TEST_F(GenerateArgsTest, SrbMinerGoldenLineHasItsOwnBlocxName) {
  // No tuning is stored for this card, so all six tuning flags are still written, with \"0\" as
  // their value.
  int64_t process = OneDevice(kSrbMiner, 14, kGpu, Pci(1, 0), "blocx", 14);
  // Coin algorithm 14 is \"blocx_autolykos2\" in the argument, but the log file's name keeps the
  // plain \"autolykos2\". The two names come from different places and must not be merged.
  EXPECT_EQ(MustGenerate(kSrbMiner, process),
            (Args{"--algorithm",
                  "blocx_autolykos2",
                  "--pool",
                  "stratum+tcp://blocx.example:3100",
                  "--wallet",
                  "9wallet/rig1",
                  "--password",
                  "x",
                  "--api-enable",
                  "--api-port",
                  "12001",
                  "--log-file",
                  "logs/1700000000123_blocx_autolykos2_srbminer_12001_log.txt",
                  "--disable-cpu",
                  "--disable-gpu-intel",
                  "--no-watchdog",
                  "--gpu-id",
                  "0",
                  "--gpu-cclock0",
                  "0",
                  "--gpu-coffset0",
                  "0",
                  "--gpu-mclock0",
                  "0",
                  "--gpu-moffset0",
                  "0",
                  "--gpu-plimit0",
                  "0",
                  "--gpu-fan0",
                  "0"}));
}

TEST_F(GenerateArgsTest, XmrigGoldenLineOnTheProcessorPort) {
  // The processor has address 0 and so gets port 12000, where the card at Pci(1, 0) gets 12001.
  // Its command line has no device list and no tuning flags.
  int64_t process = OneDevice(kXmrig, 13, kCpu, 0, "sal", 13);
  // For xmrig the algorithm table supplies the flag as well as the value: 13 gives \"--algo
  // rx/0\", while 1 and 7 would give \"--coin\". The log file's name says \"randomx\" instead.
  EXPECT_EQ(MustGenerate(kXmrig, process),
            (Args{"--algo", "rx/0", "--url", "stratum+tcp://sal.example:3100", "--user",
                  "9wallet/rig1", "--pass", "x", "--http-host", "127.0.0.1", "--http-port", "12000",
                  "--log-file", "logs/1700000000123_sal_randomx_xmrig_12000_log.txt",
                  "--cpu-max-threads-hint", "75", "--keepalive"}));
}

// The value after `flag` in `args`.
std::string After(const Args& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
}

TEST_F(GenerateArgsTest, UnsetTuningValuesBecomeEachMinersPlaceholder) {
  int64_t reading = AddReading();
  int64_t first = AddDevice(kGpu, kNvidia);
  int64_t second = AddDevice(kGpu, kNvidia);
  AddDeviceReading(reading, first, Pci(1, 0));
  AddDeviceReading(reading, second, Pci(2, 0));
  // The first card has a tuning row with one value and the second has no row. Both a missing value
  // and a missing row must become the placeholder, or the comma-separated lists would lose their
  // place per card.
  SetTuning(first, 3, "core_clock_locked = 1500");

  struct Case {
    int64_t miner;
    std::vector<std::string> flags;  // CL, then the other five
    // What the first flag must hold, and what each of the other five must hold.
    std::string locked_core, others;
  } cases[] = {
      {kLolMiner, {"--cclk", "--coff", "--mclk", "--moff", "--pl", "--fan"}, "1500,*", "*,*"},
      {kRigel,
       {"--lock-cclock", "--cclock", "--lock-mclock", "--mclock", "--pl", "--fan-control"},
       "1500,_",
       "_,_"},
      {kSrbMiner,
       {"--gpu-cclock0", "--gpu-coffset0", "--gpu-mclock0", "--gpu-moffset0", "--gpu-plimit0",
        "--gpu-fan0"},
       "1500,0",
       "0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.miner);
    // The three processes share the cards and the reading. Combination 3 is used because all three
    // of these miners support it.
    int64_t process = AddProcess(c.miner, 3, reading, {first, second});
    LinkPool(process, 3, "erg.example", 3100, "w", "r");
    Args args = MustGenerate(c.miner, process);
    // The values are joined in card order: 1500 for the first card, then the placeholder for the
    // second, which makes \"1500,*\" for lolMiner.
    EXPECT_EQ(After(args, c.flags[0]), c.locked_core);
    for (size_t i = 1; i < c.flags.size(); ++i) EXPECT_EQ(After(args, c.flags[i]), c.others);
  }
}

TEST_F(GenerateArgsTest, AnAmdCardBetweenNvidiaCardsCountsOnlyForTheMinersOfBothVendors) {
  int64_t reading = AddReading();
  int64_t nvidia = AddDevice(kGpu, kNvidia);
  AddDeviceReading(reading, nvidia, Pci(1, 0));
  // This card's id is not kept, since no process uses it. It matters only by standing in the
  // reading between the two Nvidia cards.
  AddDeviceReading(reading, AddDevice(kGpu, kAmd), Pci(2, 0));
  int64_t used = AddDevice(kGpu, kNvidia);
  AddDeviceReading(reading, used, Pci(3, 0));

  const std::pair<int64_t, std::string> cases[] = {
      {kLolMiner, "--devices"}, {kSrbMiner, "--gpu-id"}, {kRigel, "--devices"}};
  for (const auto& [miner, flag] : cases) {
    // The process uses just the third card, so its index has to come from counting the cards of
    // the reading, not those of the process.
    int64_t process = AddProcess(miner, 3, reading, {used});
    LinkPool(process, 3, "erg.example", 3100, "w", "r");
    // lolMiner and SRBMiner count the cards at 1, 2 and 3, which makes the last one index 2. Rigel
    // skips the AMD card and calls the same one 1. A wrong count would start the miner on another
    // card.
    EXPECT_EQ(After(MustGenerate(miner, process), flag), miner == kRigel ? "1" : "2") << miner;
  }
}

TEST_F(GenerateArgsTest, RigelRepeatsNumberedGroupsForATwoElementCombination) {
  // The element with order 1 is inserted before the one with order 0, so groups taken in insertion
  // order would come out reversed. The column name is quoted because ORDER is an SQL keyword.
  db_.Exec(
      "INSERT INTO algorithm_combination (id) VALUES (100);\n"
      "INSERT INTO algorithm_combination_element (algorithm_combination_id, coin_algorithm_id, "
      "\"order\") VALUES (100, 12, 1), (100, 2, 0);");
  int64_t process = OneDevice(kRigel, 100, kGpu, Pci(1, 0), "rvn", 2);
  // OneDevice has linked the pool of algorithm 2, and this adds the one of algorithm 12 to the
  // same process. Host, port and wallet differ, so a mixed-up group would show.
  LinkPool(process, 12, "xel.example", 3200, "xwallet", "rig1");

  Args args = MustGenerate(kRigel, process);
  // The check is fatal because the next statement takes 22 elements, and a failed generation
  // returns an empty list.
  ASSERT_GE(args.size(), 22u);
  // Two groups of ten arguments come first, then the single \"--api-bind\" with its value, which
  // makes 22.
  EXPECT_EQ(Args(args.begin(), args.begin() + 22),
            (Args{"--a1",       "kawpow",
                  "--coin",     "[1]rvn",
                  "--url",      "[1]stratum+tcp://rvn.example:3100",
                  "--username", "[1]9wallet/rig1",
                  "--password", "[1]x",
                  "--a2",       "xelishashv2",
                  "--coin",     "[2]xel",
                  "--url",      "[2]stratum+tcp://xel.example:3200",
                  "--username", "[2]xwallet/rig1",
                  "--password", "[2]x",
                  "--api-bind", "127.0.0.1:12001"}));
  // The log file's name joins the coin and algorithm of both elements with \"+\", in the order of
  // the groups.
  EXPECT_EQ(After(args, "--log-file"),
            "logs/1700000000123_rvn_kawpow+xel_xelishashv2_rigel_12001_log.txt");
}

TEST_F(GenerateArgsTest, AMissingPoolLinkGivesThePoolNotFoundErrorAndNoArguments) {
  int64_t process = OneDevice(kLolMiner, 3, kGpu, Pci(1, 0), "rvn", 2);  // pool of another coin
  auto args = Generate(kLolMiner, process);
  ASSERT_FALSE(args);
  // The kind of the error is checked apart from its text, so callers can tell a missing record
  // from other failures.
  EXPECT_TRUE(store::IsNotFound(args.error()));
  EXPECT_THAT(args.error().Message(), HasSubstr("pool not found"));
}

TEST_F(GenerateArgsTest, APortBeyondTheLastFailsTheCommandLine) {
  // The port grows with the card's address, and this address takes it past 65535, the highest port
  // there is. It must become an error, since a number cut to 16 bits would name some other port.
  int64_t process = OneDevice(kRigel, 2, kGpu, Pci(0, 26, 2), "rvn", 2);
  auto args = Generate(kRigel, process);
  ASSERT_FALSE(args);
  EXPECT_THAT(args.error().Message(), HasSubstr("beyond 65535"));
}

TEST_F(GenerateArgsTest, AProcessWithoutItsRelatedRecordsFailsInsteadOfCrashing) {
  // The process is made by hand with nothing but its id, and it goes around Generate, whose
  // loading would fill in the relations. GenerateArgs has to check for them before it uses them.
  store::Process bare;
  bare.ID = 1;
  auto args = miners::LookupMiner("rigel").GenerateArgs(context(), bare);
  ASSERT_FALSE(args);
  EXPECT_THAT(args.error().Message(), HasSubstr("was not loaded"));
}

// Every coin algorithm's argument per miner, as the miners name them.
TEST(AlgorithmTables, HoldEachMinersNames) {
  // An empty text means that the miner has no entry for that coin algorithm. For xmrig the pair is
  // the flag and its value, and an empty pair means no entry.
  struct Row {
    int64_t coin_algorithm;
    std::string lolminer, rigel, srbminer;
    std::pair<std::string, std::string> xmrig;
  } rows[] = {
      {1, "", "", "", {"--coin", "XMR"}},
      {2, "", "kawpow", "kawpow", {}},
      {3, "AUTOLYKOS2", "autolykos2", "autolykos2", {}},
      {4, "NEXA", "nexapow", "", {}},
      {5, "FISHHASH", "fishhash", "fishhash", {}},
      {6, "", "octopus", "", {}},
      {7, "", "", "", {"--coin", "ZEPH"}},
      {8, "KARLSENV2", "karlsenhashv2", "karlsenhashv2", {}},
      {9, "PYRINV2", "pyrinhashv2", "", {}},
      {10, "", "kawpow", "kawpow", {}},
      {11, "", "kawpow", "kawpow", {}},
      {12, "", "xelishashv2", "", {}},
      {13, "", "", "", {"--algo", "rx/0"}},
      {14, "AUTOLYKOS2", "autolykos2", "blocx_autolykos2", {}},
  };
  auto text = [](const std::map<int64_t, std::string>& table, int64_t id) {
    // A missing id reads as empty text, to match the empty cells of the rows. An entry that holds
    // empty text would look the same here, and the size checks at the end tell the two apart.
    auto it = table.find(id);
    return it == table.end() ? std::string() : it->second;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.coin_algorithm);
    EXPECT_EQ(text(miners::lolMinerCoinAlgorithmMap(), row.coin_algorithm), row.lolminer);
    EXPECT_EQ(text(miners::rigelCoinAlgorithmMap(), row.coin_algorithm), row.rigel);
    EXPECT_EQ(text(miners::srbMinerCoinAlgorithmMap(), row.coin_algorithm), row.srbminer);
    using Pair = std::pair<std::string, std::string>;
    auto pair = miners::xmrigCoinAlgorithmMap().find(row.coin_algorithm);
    Pair found = pair == miners::xmrigCoinAlgorithmMap().end() ? Pair() : pair->second;
    EXPECT_EQ(found, row.xmrig);
  }
  // The sizes equal the filled cells per column, so an entry for an id outside the rows fails
  // here.
  EXPECT_EQ(miners::lolMinerCoinAlgorithmMap().size(), 6u);
  EXPECT_EQ(miners::rigelCoinAlgorithmMap().size(), 11u);
  EXPECT_EQ(miners::srbMinerCoinAlgorithmMap().size(), 7u);
  EXPECT_EQ(miners::xmrigCoinAlgorithmMap().size(), 3u);
}

TEST(Descriptors, ListTheFourMinersInIdOrder) {
  // The lists are compared in order. The name tables have coin algorithm 9 for rigel and lolMiner,
  // while neither list here has combination 9, so a name in a table does not by itself mean
  // support.
  struct Expected {
    int64_t id;
    std::string name, exe;
    std::vector<int64_t> combinations, families;
  } expected[] = {
      {1, "rigel", "rigel.exe", {2, 3, 4, 5, 6, 8, 10, 11, 12, 14}, {202}},
      {2, "lolminer", "lolMiner.exe", {3, 4, 5, 8, 14}, {202, 201}},
      {3, "xmrig", "xmrig.exe", {1, 7, 13}, {103, 101}},
      {4, "srbminer", "SRBMiner-MULTI.exe", {2, 3, 5, 8, 10, 11, 14}, {202, 201}},
  };
  // Fatal, because the loop below indexes four descriptors.
  ASSERT_EQ(miners::miners().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const miners::MinerInfo& miner = miners::miners()[i];
    EXPECT_EQ(miner.ID, expected[i].id);
    EXPECT_EQ(miner.Name, expected[i].name);
    EXPECT_EQ(miner.ExeName, expected[i].exe);
    std::vector<int64_t> combinations;
    for (const auto& support : miner.Supports) {
      combinations.push_back(support.AlgorithmCombination);
      EXPECT_EQ(support.DeviceFamilies, expected[i].families);
    }
    EXPECT_EQ(combinations, expected[i].combinations);
    // Comparing addresses shows that the lookup returns the map's own entry and not a copy.
    EXPECT_EQ(&miners::LookupMiner(miner.Name), &miners::minersMap().at(miner.Name));
    EXPECT_TRUE(miners::LookupMiner(miner.Name).QueryApi);
  }
  // An unknown name gives an empty descriptor with id 0 and no functions, not an error. Callers
  // have to test for a function before they call it.
  const miners::MinerInfo& unknown = miners::LookupMiner("cgminer");
  EXPECT_EQ(unknown.ID, 0);
  EXPECT_FALSE(unknown.GenerateArgs);
  EXPECT_FALSE(unknown.QueryApi);
}

TEST(Descriptors, RepositoriesOfLolMinerAndSrbMinerAreSettings) {
  tolvane::Settings settings = tolvane::DefaultSettings();
  settings.release_repositories["lolminer"] = {"someone", "lol-builds"};
  settings.release_repositories.erase("srbminer");
  auto repo = miners::Repository(miners::LookupMiner("lolminer"), settings);
  EXPECT_EQ(repo.Owner + "/" + repo.Repo, "someone/lol-builds");
  repo = miners::Repository(miners::LookupMiner("rigel"), settings);
  EXPECT_EQ(repo.Owner + "/" + repo.Repo, "rigelminer/rigel");
  // Settings without any repositories still give xmrig's, so that one must come from the
  // descriptor.
  repo = miners::Repository(miners::LookupMiner("xmrig"), tolvane::Settings{});
  EXPECT_EQ(repo.Owner + "/" + repo.Repo, "xmrig/xmrig");
  // Without a setting the descriptor has no repository of its own.
  repo = miners::Repository(miners::LookupMiner("srbminer"), settings);
  // Both parts are joined so that one comparison shows that both are empty.
  EXPECT_EQ(repo.Owner + repo.Repo, "");
}

}  // namespace
}  // namespace miners_test
