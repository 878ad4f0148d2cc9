/*
 * Decides what a device should do next: run a benchmark, mine, or stay idle with a reason. The
 * choice is computed afresh from the candidates' stored verdicts and profitabilities, so progress
 * through the benchmarks follows from the statistics and not from state kept here. Candidates that
 * cannot start are skipped and noted on the way, and the notes travel with whichever choice is
 * returned. A disabled device gets an empty choice before its candidates are looked at.
 */
#include "daemon/mining/choice.h"

#include <fmt/core.h>

#include <algorithm>

#include "daemon/mining/configuration.h"

namespace mining {
namespace {

using Combination = AlgorithmCombinationMinersWithStats;

// Without a configuration record nothing was disabled.
template <class R>
bool Enabled(const std::shared_ptr<R>& configuration) {
  return !configuration || !IsDisabled(*configuration);
}

// Fills in what to run and in which state; the notes about passed-over candidates and the idle
// reason are left to the callers.
DesiredChoice Run(mining::State state, const Combination& combination,
                  const MinerWithStats& miner) {
  DesiredChoice choice;
  choice.State = std::move(state);
  choice.AlgorithmCombination = combination.AlgorithmCombination;
  choice.MinerVersion = miner.MinerVersion;
  choice.Configuration = combination.Configuration;
  return choice;
}

DesiredChoice Benchmark(int64_t stage, int64_t current, int64_t total,
                        const Combination& combination, const MinerWithStats& miner) {
  return Run({"benchmark", stage, current, total}, combination, miner);
}

// The greatest profitability among a combination's candidates, all of
// them, whatever their verdict or setting; never below 0.
double Best(const Combination& combination) {
  double best = 0;
  for (const auto& miner : combination.Miners) best = std::max(best, miner.Stats.Profitability);
  return best;
}

constexpr size_t kExtendedCombinations = 3;

// A candidate that cannot start now is noted once and passed over.
bool PassOver(DesiredChoice& choice, const MinerWithStats& miner) {
  // True tells the caller to skip the candidate. The same candidate can be met again in a later
  // stage, hence the search for an equal note before adding one. WantsPool stays set once a
  // candidate has lacked a pool.
  if (!miner.Unavailable) return false;
  choice.WantsPool = choice.WantsPool || miner.NoPool;
  std::string note = fmt::format("{}: {}", CandidateName(*miner.MinerVersion), *miner.Unavailable);
  if (std::ranges::find(choice.PassedOver, note) == choice.PassedOver.end()) {
    choice.PassedOver.push_back(std::move(note));
  }
  return true;
}

}  // namespace

// Zero counters are left out, so a mining state gives the state name alone, while {"benchmark", 1,
// 2, 5} gives stage 1, test 2 and total 5 as well.
nlohmann::ordered_json StateJSON(const State& state) {
  nlohmann::ordered_json out;
  out["state"] = state.State;
  auto put = [&](const char* key, int64_t value) {
    if (value != 0) out[key] = value;
  };
  put("benchmark_stage", state.BenchmarkStage);
  put("benchmark_current_test", state.BenchmarkCurrentTest);
  put("benchmark_total_tests", state.BenchmarkTotalTests);
  return out;
}

// Goes through three stages and returns at the first untested candidate that can start; mining is
// reached when stages 1 and 2 find none. One call gives one step, and the next benchmark follows
// from a later call with updated verdicts.
DesiredChoice ChooseAlgorithmCombinationMinerVersion(const std::vector<Combination>& combinations) {
  // What the user left to test: a disabled combination, or one whose
  // miners are all disabled, is no test of the count the page shows.
  auto testable = [](const Combination& combination) {
    return Enabled(combination.Configuration) &&
           std::ranges::any_of(combination.Miners,
                               [](const auto& miner) { return Enabled(miner.Configuration); });
  };
  const auto total = static_cast<int64_t>(std::ranges::count_if(combinations, testable));
  DesiredChoice passed_over;
  auto with_notes = [&](DesiredChoice choice) {
    // Moves the collected notes out, so it may be called once per run, as part of a return.
    choice.PassedOver = std::move(passed_over.PassedOver);
    choice.WantsPool = passed_over.WantsPool;
    return choice;
  };

  // Stage 1: every enabled combination until one of its candidates passes
  // or it runs out of candidates.
  int64_t place = 0;
  for (const Combination& combination : combinations) {
    if (!testable(combination)) continue;
    ++place;
    for (const auto& miner : combination.Miners) {
      if (!Enabled(miner.Configuration)) continue;
      const auto& verdict = miner.Stats.BenchmarkSuccess;
      // The verdict has three values: none is untested, true passed, false failed. A failure moves
      // on to the combination's next miner, while a pass ends the combination for this stage. With
      // verdicts failed, none, none, the second miner is benchmarked.
      if (!verdict) {
        if (PassOver(passed_over, miner)) continue;
        return with_notes(Benchmark(1, place, total, combination, miner));
      }
      if (*verdict) break;
    }
  }

  // Stage 2: every candidate of the most profitable combinations, when
  // there are more of them than that.
  if (combinations.size() > kExtendedCombinations) {
    std::vector<const Combination*> sorted;
    for (const auto& combination : combinations) sorted.push_back(&combination);
    // Descending by best profitability, and stable so that equals keep their given order. Bests of
    // 5, 9, 5, 2 leave the 9, then the first 5, then the second.
    std::ranges::stable_sort(sorted, std::greater<>(),
                             [](const Combination* c) { return Best(*c); });
    sorted.resize(kExtendedCombinations);
    int64_t tests = 0;
    for (const Combination* combination : sorted) {
      // Disabled combinations are skipped after the cut to three, so one of them still takes up a
      // place and the fourth does not move up.
      if (!Enabled(combination->Configuration)) continue;
      tests += std::ranges::count_if(combination->Miners,
                                     [](const auto& miner) { return Enabled(miner.Configuration); });
    }
    int64_t decided = 0;
    for (const Combination* combination : sorted) {
      if (!Enabled(combination->Configuration)) continue;
      for (const auto& miner : combination->Miners) {
        if (!Enabled(miner.Configuration)) continue;
        if (!miner.Stats.BenchmarkSuccess) {
          if (PassOver(passed_over, miner)) continue;
          // Decided counts passes and failures but not passed-over candidates. With 5 tests and 2
          // decided, this one shows as 3 of 5.
          return with_notes(Benchmark(2, decided + 1, tests, *combination, miner));
        }
        ++decided;
      }
    }
  }

  // Stage 3: the most profitable passed candidate; of equals the earlier.
  const Combination* chosen_combination = nullptr;
  const MinerWithStats* chosen = nullptr;
  for (const auto& combination : combinations) {
    if (!Enabled(combination.Configuration)) continue;
    for (const auto& miner : combination.Miners) {
      // Comparing the optional with true rules out both untested and failed candidates.
      if (!Enabled(miner.Configuration) || miner.Stats.BenchmarkSuccess != true) continue;
      if (PassOver(passed_over, miner)) continue;
      // The null test lets the first passed candidate in even at a profitability of 0; the strict
      // comparison then keeps the earlier of equals.
      if (!chosen || miner.Stats.Profitability > chosen->Stats.Profitability) {
        chosen_combination = &combination;
        chosen = &miner;
      }
    }
  }
  if (!chosen) return with_notes({});
  return with_notes(Run({"mining", 0, 0, 0}, *chosen_combination, *chosen));
}

namespace {

// Relies on an unset MinerVersion to mean that nothing was chosen. Passed-over candidates are
// named first, because their causes may lift without any change to verdicts or settings.
std::string NothingToRun(const DesiredChoice& choice, const std::vector<Combination>& combinations) {
  if (choice.MinerVersion) return "";
  if (!choice.PassedOver.empty()) {
    std::string why = "no candidate can start now: ";
    for (size_t i = 0; i < choice.PassedOver.size(); ++i) {
      why += (i > 0 ? "; " : "") + choice.PassedOver[i];
    }
    return why;
  }
  if (combinations.empty()) return "no miner version stored supports it";
  return "every candidate failed its benchmark or is disabled";
}

DesiredChoice Choose(const std::vector<Combination>& combinations) {
  DesiredChoice choice = ChooseAlgorithmCombinationMinerVersion(combinations);
  choice.Idle = NothingToRun(choice, combinations);
  return choice;
}

}  // namespace

// For callers that already hold the configuration and candidates. A disabled device gets an empty
// choice without an idle reason.
DesiredChoice DeviceChoice(const store::DeviceConfiguration& configuration,
                           const std::vector<Combination>& combinations) {
  if (IsDisabled(configuration)) return {};
  return Choose(combinations);
}

// Loads its own catalogue with the default waits, so a version whose install is waiting is not
// passed over here; callers who need that use the overload with their own catalogue.
tolvane::Result<DesiredChoice> DeviceDesiredAlgorithmCombinationMinerVersion(
    const store::Client& client, int64_t device_id) {
  auto device = RequireDevice(client, device_id);
  if (!device) return std::unexpected(device.error());
  auto catalogue = LoadCandidateCatalogue(client);
  if (!catalogue) return std::unexpected(catalogue.error());
  return DeviceDesiredAlgorithmCombinationMinerVersion(client, **device, *catalogue);
}

tolvane::Result<DesiredChoice> DeviceDesiredAlgorithmCombinationMinerVersion(
    const store::Client& client, const store::Device& device, const CandidateCatalogue& catalogue) {
  auto device_configuration = DeviceConfigurationGetOrDefault(client, device.ID);
  if (!device_configuration) return std::unexpected(device_configuration.error());
  // Returns before the candidates and statistics are read, which a disabled device does not need.
  if (IsDisabled(**device_configuration)) return DesiredChoice{};
  auto combinations = DeviceAlgorithmCombinationsMinersWithStats(client, device, catalogue);
  if (!combinations) return std::unexpected(combinations.error());
  return Choose(*combinations);
}

}  // namespace mining
