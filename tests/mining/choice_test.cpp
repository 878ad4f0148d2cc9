// The three-stage choice over candidates with their statistics, and the
// state's JSON.
#include "daemon/mining/choice.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace mining {
namespace {

struct Cand {
  std::optional<bool> verdict;
  double profit = 0;
  bool off = false;
  // Cannot start now, for a cause outside it.
  bool away = false;
};
Cand P(double profit = 0) { return {true, profit}; }
Cand F(double profit = 0) { return {false, profit}; }
Cand U(double profit = 0) { return {std::nullopt, profit}; }
Cand Off(Cand c) {
  c.off = true;
  return c;
}

struct Comb {
  std::vector<Cand> miners;
  bool off = false;
};
// Its coin has no pool now, say.
Cand Away(Cand c) {
  c.away = true;
  return c;
}

Comb OffComb(std::vector<Cand> miners) { return {std::move(miners), true}; }

// Combination k (from 1) holds versions k*10+1, k*10+2, ...
std::vector<AlgorithmCombinationMinersWithStats> Build(const std::vector<Comb>& combs) {
  std::vector<AlgorithmCombinationMinersWithStats> out;
  for (size_t k = 0; k < combs.size(); ++k) {
    AlgorithmCombinationMinersWithStats c;
    c.AlgorithmCombination = std::make_shared<store::AlgorithmCombination>();
    c.AlgorithmCombination->ID = static_cast<int64_t>(k + 1);
    c.Configuration = std::make_shared<store::DeviceAlgorithmCombinationConfiguration>();
    if (combs[k].off) c.Configuration->Disabled = true;
    for (size_t m = 0; m < combs[k].miners.size(); ++m) {
      const Cand& cand = combs[k].miners[m];
      MinerWithStats miner;
      miner.MinerVersion = std::make_shared<store::MinerVersion>();
      miner.MinerVersion->ID = static_cast<int64_t>((k + 1) * 10 + m + 1);
      miner.MinerVersion->Version = fmt::format("v{}", miner.MinerVersion->ID);
      miner.Stats.BenchmarkSuccess = cand.verdict;
      miner.Stats.Profitability = cand.profit;
      miner.Configuration = std::make_shared<store::DeviceAlgorithmCombinationMinerConfiguration>();
      // A stored "false" is as enabled as no setting at all.
      miner.Configuration->Disabled = cand.off ? std::optional(true) : std::nullopt;
      if (!cand.off && m % 2 == 1) miner.Configuration->Disabled = false;
      if (cand.away) miner.Unavailable = "no pool for xmr on this computer";
      c.Miners.push_back(std::move(miner));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string Describe(const DesiredChoice& choice) {
  if (!choice.State) {
    EXPECT_FALSE(choice.AlgorithmCombination || choice.MinerVersion || choice.Configuration);
    return "none";
  }
  const State& s = *choice.State;
  std::string where =
      fmt::format("c{} v{}", choice.AlgorithmCombination->ID, choice.MinerVersion->ID);
  if (s.State == "mining") {
    EXPECT_EQ(s, (State{"mining", 0, 0, 0}));
    return "mining " + where;
  }
  return fmt::format("{} {} {}/{} {}", s.State, s.BenchmarkStage, s.BenchmarkCurrentTest,
                     s.BenchmarkTotalTests, where);
}

struct ChoiceCase {
  const char* name;
  std::vector<Comb> combinations;
  const char* want;
};

TEST(ChoiceTest, Stages) {
  const ChoiceCase cases[] = {
      {"three combinations: no extended benchmark, the most profitable passed one mines",
       {{{P(5), F(1)}}, {{P(9)}}, {{F(0), P(7)}}},
       "mining c2 v21"},
      // Best profits: c2 10, c4 9, c5 8 (2, 1 and 2 candidates) ahead of c1 and c3.
      {"five combinations, the best three hold 2, 1 and 2: the second test of five",
       {{{P(1)}}, {{P(10), U()}}, {{P(0.5)}}, {{P(9)}}, {{P(8), U()}}},
       "benchmark 2 2/5 c2 v22"},
      {"five combinations: the last test is the fifth",
       {{{P(1)}}, {{P(10), F()}}, {{P(0.5)}}, {{P(9)}}, {{P(8), U()}}},
       "benchmark 2 5/5 c5 v52"},
      {"five combinations, every extended test decided: mining",
       {{{P(1)}}, {{P(10), F()}}, {{P(0.5)}}, {{P(9)}}, {{P(8), P(12)}}},
       "mining c5 v52"},
      {"a passed first candidate ends stage 1 for its combination",
       {{{P(1), U()}}, {{P(2)}}, {{P(3)}}},
       "mining c3 v31"},
      {"failed then undecided: stage 1 shows the combination's place",
       {{{P(1)}}, {{F(), U()}}, {{U()}}},
       "benchmark 1 2/3 c2 v22"},
      // The count is of what is left to test: one enabled candidate of ten
      // is test 1/1, wherever it stands.
      {"disabled combinations count neither in the place nor in the total",
       {OffComb({U()}), OffComb({U()}), {{U()}}, OffComb({U()})},
       "benchmark 1 1/1 c3 v31"},
      {"a combination whose miners are all disabled is no test",
       {{{Off(U())}}, {{P(1)}}, {{U()}}},
       "benchmark 1 2/2 c3 v31"},
      // c1 is among the best three but disabled: neither in the total nor
      // in the decided.
      {"a disabled combination counts in neither extended count",
       {OffComb({P(10), U()}), {{P(9), U()}}, {{P(8)}}, {{P(1)}}},
       "benchmark 2 2/3 c2 v22"},
      {"a disabled miner is no extended test",
       {{{P(10), Off(U()), U()}}, {{P(9)}}, {{P(8)}}, {{P(1)}}},
       "benchmark 2 2/4 c1 v13"},
      {"disabled candidates are neither tested nor mined",
       {{{Off(U()), Off(P(100)), P(1)}}, {{P(2)}}, {{P(3)}}},
       "mining c3 v31"},
      {"equal profits keep the earlier", {{{P(5)}}, {{P(5)}}, {{F()}}}, "mining c1 v11"},
      {"all profits 0: the first passed one", {{{F()}}, {{P(0)}}, {{P(0)}}}, "mining c2 v21"},
      {"a negative profit still mines when it is the only one", {{{P(-1)}}}, "mining c1 v11"},
      {"nothing passed gives none", {{{F()}}, {{Off(U())}}}, "none"},
      {"no combination gives none", {}, "none"},
      // A candidate that cannot start now is passed over as long as that
      // lasts, as if it were not there: no verdict is drawn from it.
      {"stage 1 takes the next candidate of the combination meanwhile",
       {{{Away(U()), U()}}, {{U()}}},
       "benchmark 1 1/2 c1 v12"},
      {"stage 1 takes the next combination meanwhile",
       {{{Away(U())}}, {{F(), U()}}},
       "benchmark 1 2/2 c2 v22"},
      {"stage 1 waits for none that cannot start: the passed ones mine",
       {{{Away(U())}}, {{P(2)}}, {{P(3)}}},
       "mining c3 v31"},
      {"a passed candidate still ends stage 1 for its combination, able to start or not",
       {{{Away(P(9)), U()}}, {{P(1)}}},
       "mining c2 v21"},
      {"stage 2 takes the next undecided one, counting it as undecided",
       {{{P(1)}}, {{P(10), Away(U()), U()}}, {{P(0.5)}}, {{P(9)}}, {{P(8)}}},
       "benchmark 2 2/5 c2 v23"},
      {"stage 3 mines the most profitable passed one that can start",
       {{{Away(P(9)), P(3)}}, {{P(5)}}, {{Away(P(7))}}},
       "mining c2 v21"},
      {"nothing that can start gives none", {{{Away(U())}}, {{Away(P(3))}}}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto combinations = Build(c.combinations);
    DesiredChoice choice = ChooseAlgorithmCombinationMinerVersion(combinations);
    EXPECT_EQ(Describe(choice), c.want);
    if (choice.AlgorithmCombination) {
      // The chosen combination comes with its own configuration.
      EXPECT_EQ(choice.Configuration,
                combinations[choice.AlgorithmCombination->ID - 1].Configuration);
    }
  }
}

// What was passed over is said once per candidate, and only for candidates
// the stages would otherwise have taken: here the undecided one in stages 1
// and 2, and the passed one in stage 3.
TEST(ChoiceTest, PassedOverCandidatesAreNotedOnceEach) {
  auto combinations =
      Build({{{Away(U(5)), Away(F())}}, {{Away(P(3))}}, {{F()}}, {{F()}}});
  combinations[1].Miners[0].Unavailable = "its install failed and is tried again later: 503";
  DesiredChoice choice = ChooseAlgorithmCombinationMinerVersion(combinations);
  EXPECT_EQ(Describe(choice), "none");
  EXPECT_EQ(choice.PassedOver,
            (std::vector<std::string>{"miner 0 v11: no pool for xmr on this computer",
                                      "miner 0 v21: its install failed and is tried again later: "
                                      "503"}));
}

TEST(ChoiceTest, StateJSONLeavesZerosOut) {
  EXPECT_EQ(StateJSON({"benchmark", 1, 1, 3}).dump(),
            R"({"state":"benchmark","benchmark_stage":1,"benchmark_current_test":1,)"
            R"("benchmark_total_tests":3})");
  EXPECT_EQ(StateJSON({"mining", 0, 0, 0}).dump(), R"({"state":"mining"})");
}

}  // namespace
}  // namespace mining
