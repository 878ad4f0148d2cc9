/*
 * Checks the JSON text of the state reply against a store held in memory. Tests fill a
 * ScriptedStore with devices, running processes, hash rates, rewards and rates; CollectState reads
 * it through the functions of a StateSource, and BuildStateResponse turns the result into text.
 * Device ids tie the data together, so a device is added before a process runs on it, and the
 * process exists before its hash rate is set. The store logs each query, which lets tests check
 * what was read and in which order.
 */
#include "daemon/service/state.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "daemon/catalogue/builtin.h"

namespace {

using service::BuildStateResponse;
using service::CollectState;
using service::StateSource;

constexpr int64_t kCpu = 1;
constexpr int64_t kGpu = 2;

// The coin algorithm of the built-in catalogue, with its coin.
std::shared_ptr<store::CoinAlgorithm> BuiltinCoinAlgorithm(int64_t id) {
  // The ids come from the real catalogue, so the coin names in the expected replies (XMR for id 1,
  // ERG for id 3) depend on its contents.
  auto value = catalogue::coinAlgorithmValues(id);
  auto coin_algorithm = std::make_shared<store::CoinAlgorithm>();
  coin_algorithm->ID = id;
  coin_algorithm->CoinID = value.Coin;
  coin_algorithm->AlgorithmID = value.Algorithm;
  coin_algorithm->Edges.Coin = std::make_shared<store::Coin>();
  coin_algorithm->Edges.Coin->ID = value.Coin;
  coin_algorithm->Edges.Coin->Name = std::string(catalogue::coinNames(value.Coin));
  return coin_algorithm;
}

struct Sensors {
  std::optional<int64_t> temperature;
  std::optional<int64_t> power;
  std::optional<int64_t> fan;
};

// The store as the state reply sees it, scripted; it notes every query.
struct ScriptedStore {
  std::vector<std::shared_ptr<store::DeviceReading>> readings;
  std::map<int64_t, std::shared_ptr<store::Process>> processes;  // by device id
  std::map<std::tuple<int64_t, int64_t, int64_t>, int64_t>
      hashrates;  // process, device, coin algorithm
  std::map<int64_t, double> rewards;
  std::map<int64_t, double> rates;
  std::vector<std::string> queries;

  // Ids count up from 1 with the readings: the first device gets 1, the second 2. Each call makes
  // one device and one reading, which share the id. Run and Hash take the returned id.
  int64_t AddDevice(std::string name, int64_t type, std::string vendor, Sensors sensors = {}) {
    auto device = std::make_shared<store::Device>();
    device->ID = static_cast<int64_t>(readings.size()) + 1;
    device->TypeID = type;
    device->Name = std::move(name);
    device->Edges.Vendor = std::make_shared<store::Vendor>();
    device->Edges.Vendor->Name = std::move(vendor);
    auto reading = std::make_shared<store::DeviceReading>();
    reading->ID = device->ID;
    reading->DeviceID = device->ID;
    reading->CoreTemperature = sensors.temperature;
    reading->PowerUsage = sensors.power;
    reading->FanSpeed = sensors.fan;
    reading->Edges.Device = device;
    readings.push_back(reading);
    return device->ID;
  }

  // A live process of `miner` on the device, mining the coin algorithms.
  int64_t Run(int64_t device_id, std::string miner, std::vector<int64_t> coin_algorithms) {
    auto process = std::make_shared<store::Process>();
    // Device 1 has process 101 and device 3 process 103. As the two ids differ, a lookup that
    // mixes them up finds no hash rate.
    process->ID = 100 + device_id;
    process->Edges.MinerVersion = std::make_shared<store::MinerVersion>();
    process->Edges.MinerVersion->Edges.Miner = std::make_shared<store::Miner>();
    process->Edges.MinerVersion->Edges.Miner->Name = std::move(miner);
    process->Edges.AlgorithmCombination = std::make_shared<store::AlgorithmCombination>();
    for (int64_t id : coin_algorithms) {
      process->Edges.AlgorithmCombination->Edges.CoinAlgorithms.push_back(BuiltinCoinAlgorithm(id));
    }
    processes[device_id] = process;
    return process->ID;
  }

  void Hash(int64_t device_id, int64_t coin_algorithm, int64_t hashrate, double reward) {
    // The key needs the process, so Run has to come first: at throws std::out_of_range for a
    // device without one.
    hashrates[{processes.at(device_id)->ID, device_id, coin_algorithm}] = hashrate;
    rewards[coin_algorithm] = reward;
  }

  void RateAll(double rate) {
    // Covers the ids of the currencies the reply asks for, 1 to 13. A new currency needs a higher
    // bound here, in the query list further down and in the expected texts.
    for (int64_t id = 1; id <= 13; ++id) rates[id] = rate;
  }

  // The functions capture this, so the store must stay in place and outlive the source. They look
  // the data up at each call, so later changes to the store are seen.
  StateSource Source() {
    StateSource source;
    source.last_device_readings =
        [this]() -> tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>> {
      queries.push_back("readings");
      return readings;
    };
    source.device_running_process =
        [this](int64_t device) -> tolvane::Result<std::shared_ptr<store::Process>> {
      queries.push_back("process " + std::to_string(device));
      auto it = processes.find(device);
      return it == processes.end() ? nullptr : it->second;
    };
    source.last_coin_algorithm_reading = [this](const store::Process& process,
                                                const store::Device& device,
                                                const store::CoinAlgorithm& coin_algorithm)
        -> tolvane::Result<std::shared_ptr<store::CoinAlgorithmReading>> {
      queries.push_back("hashrate " + std::to_string(coin_algorithm.ID));
      // All three ids must match. No entry gives a null reading in a successful result: the miner
      // has no hash rate yet.
      auto it = hashrates.find({process.ID, device.ID, coin_algorithm.ID});
      if (it == hashrates.end()) return nullptr;
      auto reading = std::make_shared<store::CoinAlgorithmReading>();
      reading->CoinAlgorithmID = coin_algorithm.ID;
      reading->Hashrate = it->second;
      return reading;
    };
    source.coin_algorithm_hash_reward = [this](int64_t id) -> tolvane::Result<double> {
      queries.push_back("reward " + std::to_string(id));
      auto it = rewards.find(id);
      // A missing reward is an error, whereas a missing hash rate is null and a missing currency
      // rate is 0. Hash therefore sets the hash rate and the reward together.
      if (it == rewards.end()) return tolvane::Fail("coin_algorithm_profitability not found");
      return it->second;
    };
    source.latest_currency_rate = [this](int64_t id) -> tolvane::Result<double> {
      queries.push_back("rate " + std::to_string(id));
      auto it = rates.find(id);
      return it == rates.end() ? 0.0 : it->second;
    };
    return source;
  }

  // Runs both steps as one. If either fails, the test is marked as failed and the function returns
  // without touching the missing value.
  std::string Reply(bool paused = false, std::string computer = "rig-1") {
    auto input = CollectState(Source(), paused, std::move(computer));
    EXPECT_TRUE(input) << input.error().Message();
    if (!input) return "";
    auto reply = BuildStateResponse(*input);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : "";
  }
};

// The device, process and hash rate are data that a paused reply must leave out. The empty query
// log shows that pausing skips the store itself, not just the output.
TEST(StateReplyTest, PausedCarriesTheStateAndTheSettingsOnlyAndReadsNothing) {
  ScriptedStore store;
  store.AddDevice("GeForce RTX 3080", kGpu, "nvidia");
  store.Run(1, "lolminer", {3});
  store.Hash(1, 3, 150000000, 1e-9);
  EXPECT_EQ(store.Reply(/*paused=*/true),
            R"({"client":"app","command":"app.stateResponse","payload":{)"
            R"("state":{"type":"PAUSED","mode":"QMX"},"computerName":"",)"
            R"("settings":{"computerName":"rig-1","cpu":null,"gpus":null,"currency":"USD"}}})");
  EXPECT_TRUE(store.queries.empty());
}

// With no device there is nothing more to ask, so the readings are the single query. The groups
// are null, not empty arrays, and the earnings are null, not empty objects.
TEST(StateReplyTest, MiningWithoutAReadingHasEmptyGroupsAndNullEarnings) {
  ScriptedStore store;
  EXPECT_EQ(
      store.Reply(),
      R"({"client":"app","command":"app.stateResponse","payload":{)"
      R"("state":{"type":"MINING","mode":"QMX","profitability":{"daily":null,"monthly":null},)"
      R"("performance":{"cpu":null,"gpus":null}},"computerName":"",)"
      R"("settings":{"computerName":"rig-1","cpu":null,"gpus":null,"currency":"USD"},)"
      R"("monitoring":{"cpu":null,"gpus":null}}})");
  EXPECT_EQ(store.queries, std::vector<std::string>{"readings"});
}

// Two processor readings (the later one is shown), a GPU whose miner has no
// hash rate yet, an idle GPU, and a processor miner that earns.
TEST(StateReplyTest, MiningShowsEveryDeviceAtIndexZeroAndTheEarningsPerCurrency) {
  // The Ryzen 9 alone earns: 5000 x 0.5 = 2500 a day before conversion, 75000 in 30 days. Rate
  // 0.25 makes that 625 and 18750 in BTC, rate 2 makes it 5000 and 150000 in USD.
  ScriptedStore store;
  store.AddDevice("Old CPU", kCpu, "intel", {40, 15, std::nullopt});
  int64_t cpu = store.AddDevice("Ryzen 9", kCpu, "amd", {55, 65, std::nullopt});
  int64_t starting = store.AddDevice("RTX <3080> & co", kGpu, "nvidia", {61, 220, 70});
  // No process runs here, so this GPU appears in settings and monitoring but not under
  // performance. The default Sensors make its monitoring values null.
  store.AddDevice("RX 6800", kGpu, "amd");
  store.Run(cpu, "xmrig", {1});
  store.Hash(cpu, 1, 5000, 0.5);
  // Without a Hash call this device still has a performance entry, with empty texts and a hash
  // rate of 0, and it adds nothing to the earnings.
  store.Run(starting, "lolminer", {3});
  store.RateAll(1);
  store.rates[1] = 0.25;  // BTC
  store.rates[2] = 2;     // USD

  // The whole text is compared, so key order counts too. Vendor and miner names appear in upper
  // case, and the characters <, > and & in a device name as Unicode escapes.
  EXPECT_EQ(
      store.Reply(),
      R"({"client":"app","command":"app.stateResponse","payload":{)"
      R"("state":{"type":"MINING","mode":"QMX","profitability":{)"
      R"("daily":{"BTC":625,"BYN":2500,"CNY":2500,"EUR":2500,"GBP":2500,"INR":2500,"JPY":2500,)"
      R"("KZT":2500,"RUB":2500,"SEK":2500,"TRY":2500,"UAH":2500,"USD":5000},)"
      R"("monthly":{"BTC":18750,"BYN":75000,"CNY":75000,"EUR":75000,"GBP":75000,"INR":75000,)"
      R"("JPY":75000,"KZT":75000,"RUB":75000,"SEK":75000,"TRY":75000,"UAH":75000,"USD":150000}},)"
      R"("performance":{"cpu":{"vendor":"AMD","index":0,"coin":"XMR","miner":"XMRIG",)"
      R"("hashrate":5000,"units":"H/s"},)"
      R"("gpus":[{"vendor":"","index":0,"coin":"","miner":"","hashrate":0,"units":""}]}},)"
      R"("computerName":"",)"
      R"("settings":{"computerName":"rig-1",)"
      R"("cpu":{"name":"Ryzen 9","index":0,"vendor":"AMD","available":true,"enabled":true},)"
      R"("gpus":[{"name":"RTX \u003c3080\u003e \u0026 co","index":0,"vendor":"NVIDIA",)"
      R"("available":true,"enabled":true},)"
      R"({"name":"RX 6800","index":0,"vendor":"AMD","available":true,"enabled":true}],)"
      R"("currency":"USD"},)"
      R"("monitoring":{"cpu":{"vendor":"AMD","index":0,"temperature":55,"power":65,"fan":null,)"
      R"("usage":null},)"
      R"("gpus":[{"vendor":"NVIDIA","index":0,"temperature":61,"power":220,"fan":70,"usage":null},)"
      R"({"vendor":"AMD","index":0,"temperature":null,"power":null,"fan":null,"usage":null}]}}})");
}

// One device with one miner, and the piece of the reply that must show it. The field hashrate is
// in plain hashes per second; entry holds the scaled number with its unit.
struct UnitCase {
  const char* name;
  int64_t type;
  const char* vendor;
  const char* miner;
  int64_t coin_algorithm;
  int64_t hashrate;
  const char* entry;
};

// Named by its name in the test listing (see tests/common/json_test.cpp).
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class UnitTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(UnitTest, ShowsTheRateInTheUnitOfItsAlgorithm) {
  const UnitCase& c = GetParam();
  ScriptedStore store;
  int64_t device = store.AddDevice("device", c.type, c.vendor);
  store.Run(device, c.miner, {c.coin_algorithm});
  store.Hash(device, c.coin_algorithm, c.hashrate, 1e-9);
  store.RateAll(1);
  EXPECT_NE(store.Reply().find(c.entry), std::string::npos) << store.Reply();
}

// The unit follows the coin algorithm, not the size of the number: 150000000 becomes 150 MH/s,
// 300000 becomes 300 kH/s, and 1500 of a coin counted in megahashes is 0.0015 MH/s. The last
// argument puts name into the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    BuiltinCoinAlgorithms, UnitTest,
    ::testing::Values(
        UnitCase{"ErgInMegahashes", kGpu, "nvidia", "lolminer", 3, 150000000,
                 R"("gpus":[{"vendor":"NVIDIA","index":0,"coin":"ERG","miner":"LOLMINER",)"
                 R"("hashrate":150,"units":"MH/s"}])"},
        UnitCase{"RandomXInHashes", kCpu, "amd", "xmrig", 1, 5000,
                 R"("cpu":{"vendor":"AMD","index":0,"coin":"XMR","miner":"XMRIG",)"
                 R"("hashrate":5000,"units":"H/s"})"},
        UnitCase{"XelInKilohashes", kGpu, "nvidia", "rigel", 12, 300000,
                 R"("gpus":[{"vendor":"NVIDIA","index":0,"coin":"XEL","miner":"RIGEL",)"
                 R"("hashrate":300,"units":"kH/s"}])"},
        UnitCase{"OtherRandomXCoinInHashes", kCpu, "intel", "srbminer", 7, 1234,
                 R"("coin":"ZEPH","miner":"SRBMINER","hashrate":1234,"units":"H/s")"},
        UnitCase{"FractionOfAMegahash", kGpu, "amd", "srbminer", 2, 1500,
                 R"("coin":"RVN","miner":"SRBMINER","hashrate":0.0015,"units":"MH/s")"}),
    [](const auto& info) { return info.param.name; });

// Rewards and rates come from the service; their products can pass the
// largest double, which JSON cannot carry: such an amount is written as the
// largest double and the reply is sent.
TEST(StateReplyTest, EarningsOfSeveralDevicesAddUpBeforeTheyAreConvertedAtTheRate) {
  const std::string largest = "1.7976931348623157e+308";
  // In the second row each product is already 1e309, past the limit of about 1.8e308. In the
  // third, 1000 x 1e304 = 1e307 fits for the day, but 30 times that is 3e308.
  struct Case {
    int64_t first_hashrate;
    double first_reward;
    double second_reward;
    double rate;
    std::string daily;
    std::string monthly;
  } cases[] = {
      // (3000 x 0.5 + 1000 x 1.5) x 4 a day, 30 times that a month.
      {3000, 0.5, 1.5, 4, "12000", "360000"},
      {1'000'000'000, 1e300, 1e306, 1e10, largest, largest},
      {1'000'000'000, 0, 1e304, 1, "1e+307", largest},  // only the month overflows
  };
  for (const Case& c : cases) {
    ScriptedStore store;
    int64_t first = store.AddDevice("first", kGpu, "nvidia");
    int64_t second = store.AddDevice("second", kGpu, "nvidia");
    // The devices mine different coin algorithms because rewards are kept per coin algorithm; with
    // the same one, the second Hash call would overwrite the first reward.
    store.Run(first, "rigel", {3});
    store.Run(second, "rigel", {2});
    store.Hash(first, 3, c.first_hashrate, c.first_reward);
    store.Hash(second, 2, 1000, c.second_reward);
    store.RateAll(c.rate);
    std::string reply = store.Reply();
    // USD comes last among the currencies, so the braces tell the amounts apart: one brace and a
    // comma end daily, two braces end monthly and profitability.
    EXPECT_NE(reply.find(R"("USD":)" + c.daily + "},"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("USD":)" + c.monthly + "}}"), std::string::npos) << reply;
  }
}

// A rate is what one dollar is worth in the currency, so an amount in it is
// the dollars times the rate, as the page writes it: with 91.5 roubles to
// the dollar, $0.75 a day is 68.625 roubles, not 0.0082.
TEST(StateReplyTest, AnAmountInACurrencyIsTheDollarsTimesItsRate) {
  ScriptedStore store;
  int64_t gpu = store.AddDevice("gpu", kGpu, "nvidia");
  store.Run(gpu, "rigel", {3});
  store.Hash(gpu, 3, 3, 0.25);
  // The currencies without a rate drop out, so the expected text can hold both objects in full. 3
  // x 0.25 = 0.75 a day is 22.5 in 30 days; these values are exact in binary, so no rounding
  // shows.
  store.rates = {{2, 1}, {10, 91.5}};  // USD, RUB
  std::string reply = store.Reply();
  EXPECT_NE(reply.find(R"("profitability":{"daily":{"RUB":68.625,"USD":0.75},)"
                       R"("monthly":{"RUB":2058.75,"USD":22.5}})"),
            std::string::npos)
      << reply;
}

TEST(StateReplyTest, RatesAreReadOnlyWhenSomeDeviceEarns) {
  ScriptedStore store;
  int64_t gpu = store.AddDevice("gpu", kGpu, "nvidia");
  store.Run(gpu, "rigel", {3});
  // The miner has no hash rate yet, so neither the reward nor a rate is asked for.
  store.Reply();
  EXPECT_EQ(store.queries, (std::vector<std::string>{"readings", "process 1", "hashrate 3"}));

  store.Hash(gpu, 3, 1000, 2);
  store.RateAll(1);
  store.queries.clear();
  store.Reply();
  std::vector<std::string> expected = {"readings", "process 1", "hashrate 3", "reward 3"};
  // The order is part of the check: the rates come after the device's own queries, by ascending
  // id.
  for (int id = 1; id <= 13; ++id) expected.push_back("rate " + std::to_string(id));
  EXPECT_EQ(store.queries, expected);
}

TEST(StateReplyTest, ACurrencyWithoutARateIsLeftOutAndTheReplyIsSent) {
  ScriptedStore store;
  int64_t gpu = store.AddDevice("gpu", kGpu, "nvidia");
  store.Run(gpu, "rigel", {3});
  store.Hash(gpu, 3, 1000, 2);
  store.RateAll(1);
  store.rates.erase(5);  // SEK
  EXPECT_NE(store.Reply().find(
                R"("profitability":{"daily":{"BTC":2000,"BYN":2000,"CNY":2000,"EUR":2000,)"
                R"("GBP":2000,"INR":2000,"JPY":2000,"KZT":2000,"RUB":2000,"TRY":2000,)"
                R"("UAH":2000,"USD":2000},"monthly":{"BTC":60000,"BYN":60000,"CNY":60000,)"
                R"("EUR":60000,"GBP":60000,"INR":60000,"JPY":60000,"KZT":60000,"RUB":60000,)"
                R"("TRY":60000,"UAH":60000,"USD":60000}})"),
            std::string::npos)
      << store.Reply();

  // No rate at all; and a total of 0 over a missing rate (not a number).
  store.rates.clear();
  EXPECT_NE(store.Reply().find(R"("profitability":{"daily":{},"monthly":{}})"), std::string::npos)
      << store.Reply();
  // A hash rate of 0 is still a reading, so the earnings stay empty objects. They would be null if
  // no device had a reading.
  store.Hash(gpu, 3, 0, 2);
  EXPECT_NE(store.Reply().find(R"("profitability":{"daily":{},"monthly":{}})"), std::string::npos)
      << store.Reply();
}

TEST(StateReplyTest, EveryFailedQueryFailsTheReply) {
  using Break = void (*)(StateSource&);
  // Each entry swaps one function of the source for one that fails. Its name is also the start of
  // the error text, so the two must agree.
  const std::pair<const char*, Break> cases[] = {
      {"readings",
       [](StateSource& s) {
         s.last_device_readings = [] {
           return tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>>(
               tolvane::Fail("readings broke"));
         };
       }},
      {"process",
       [](StateSource& s) {
         s.device_running_process = [](int64_t) {
           return tolvane::Result<std::shared_ptr<store::Process>>(tolvane::Fail("process broke"));
         };
       }},
      {"hashrate",
       [](StateSource& s) {
         s.last_coin_algorithm_reading = [](const auto&, const auto&, const auto&) {
           return tolvane::Result<std::shared_ptr<store::CoinAlgorithmReading>>(
               tolvane::Fail("hashrate broke"));
         };
       }},
      {"reward",
       [](StateSource& s) {
         s.coin_algorithm_hash_reward = [](int64_t) {
           return tolvane::Result<double>(tolvane::Fail("reward broke"));
         };
       }},
      {"rate",
       [](StateSource& s) {
         s.latest_currency_rate = [](int64_t) {
           return tolvane::Result<double>(tolvane::Fail("rate broke"));
         };
       }},
  };
  for (const auto& [what, brk] : cases) {
    ScriptedStore store;
    // The store has data for the whole chain, since a query is made only if the one before found
    // something: without a process, the hash rate would not be asked for and its failure would go
    // unnoticed.
    int64_t gpu = store.AddDevice("gpu", kGpu, "nvidia");
    store.Run(gpu, "rigel", {3});
    store.Hash(gpu, 3, 1000, 2);
    store.RateAll(1);
    StateSource source = store.Source();
    brk(source);
    // Paused has to be false, because a paused collection reads nothing and would succeed.
    auto input = CollectState(source, false, "rig-1");
    ASSERT_FALSE(input) << what;
    EXPECT_EQ(input.error().Message(), std::string(what) + " broke");
  }
}

}  // namespace
