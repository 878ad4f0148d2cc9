#include "daemon/mining/choice.h"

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

DesiredChoice Run(mining::State state, const Combination& combination,
                  const MinerWithStats& miner) {
  return {std::move(state), combination.AlgorithmCombination, miner.MinerVersion,
          combination.Configuration};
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

}  // namespace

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

DesiredChoice ChooseAlgorithmCombinationMinerVersion(const std::vector<Combination>& combinations) {
  // What the user left to test: a disabled combination, or one whose
  // miners are all disabled, is no test of the count the page shows.
  auto testable = [](const Combination& combination) {
    return Enabled(combination.Configuration) &&
           std::ranges::any_of(combination.Miners,
                               [](const auto& miner) { return Enabled(miner.Configuration); });
  };
  const auto total = static_cast<int64_t>(std::ranges::count_if(combinations, testable));

  // Stage 1: every enabled combination until one of its candidates passes
  // or it runs out of candidates.
  int64_t place = 0;
  for (const Combination& combination : combinations) {
    if (!testable(combination)) continue;
    ++place;
    for (const auto& miner : combination.Miners) {
      if (!Enabled(miner.Configuration)) continue;
      const auto& verdict = miner.Stats.BenchmarkSuccess;
      if (!verdict) return Benchmark(1, place, total, combination, miner);
      if (*verdict) break;
    }
  }

  // Stage 2: every candidate of the most profitable combinations, when
  // there are more of them than that.
  if (combinations.size() > kExtendedCombinations) {
    std::vector<const Combination*> sorted;
    for (const auto& combination : combinations) sorted.push_back(&combination);
    std::ranges::stable_sort(sorted, std::greater<>(),
                             [](const Combination* c) { return Best(*c); });
    sorted.resize(kExtendedCombinations);
    int64_t tests = 0;
    for (const Combination* combination : sorted) {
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
          return Benchmark(2, decided + 1, tests, *combination, miner);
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
      if (!Enabled(miner.Configuration) || miner.Stats.BenchmarkSuccess != true) continue;
      if (!chosen || miner.Stats.Profitability > chosen->Stats.Profitability) {
        chosen_combination = &combination;
        chosen = &miner;
      }
    }
  }
  if (!chosen) return {};
  return Run({"mining", 0, 0, 0}, *chosen_combination, *chosen);
}

DesiredChoice DeviceChoice(const store::DeviceConfiguration& configuration,
                           const std::vector<Combination>& combinations) {
  if (IsDisabled(configuration)) return {};
  return ChooseAlgorithmCombinationMinerVersion(combinations);
}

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
  if (IsDisabled(**device_configuration)) return DesiredChoice{};
  auto combinations = DeviceAlgorithmCombinationsMinersWithStats(client, device, catalogue);
  if (!combinations) return std::unexpected(combinations.error());
  return ChooseAlgorithmCombinationMinerVersion(*combinations);
}

}  // namespace mining
