#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/mining/candidates.h"
#include "daemon/store/client.h"

// The choice of what a device should run. Three stages: a first benchmark
// of every combination until one candidate of it passes; with more than
// three combinations, an extended benchmark of every candidate of the three
// most profitable ones; then mining with the most profitable passed
// candidate. A benchmark is nothing but running the candidate: its verdict
// grows from the stored history.

namespace mining {

// The decision state of a device.
struct State {
  // "benchmark" or "mining".
  std::string State;
  // 1 or 2 while benchmarking, else 0.
  int64_t BenchmarkStage = 0;
  int64_t BenchmarkCurrentTest = 0;
  int64_t BenchmarkTotalTests = 0;

  bool operator==(const mining::State&) const = default;
};

// {"state":..., "benchmark_stage":..., "benchmark_current_test":...,
// "benchmark_total_tests":...}, each number left out when 0.
nlohmann::ordered_json StateJSON(const State& state);

// What a device should run: all present, or all absent when nothing is to
// run (a disabled device, no candidate, or no passed candidate).
struct DesiredChoice {
  std::optional<mining::State> State;
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
  std::shared_ptr<store::MinerVersion> MinerVersion;
  std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration> Configuration;
  // The candidates the stages passed over because they cannot start now
  // for a cause outside them, each as "<miner> <version>: <cause>", once.
  std::vector<std::string> PassedOver;
  // One of them was passed over for want of a pool.
  bool WantsPool = false;
  // For a device that is not disabled and has nothing to run: why, in a
  // few words. Empty otherwise.
  std::string Idle;
};

// The three stages over a device's combinations with their candidates and
// statistics, in the built-in order. Reads nothing else. A candidate that
// cannot start now (MinerWithStats::Unavailable) is passed over as long as
// that lasts, with its verdict and history untouched: the stages take the
// next candidate meanwhile, and come back to it once it can start.
DesiredChoice ChooseAlgorithmCombinationMinerVersion(
    const std::vector<AlgorithmCombinationMinersWithStats>& combinations);

// The choice for one stored device: nothing for a disabled device, else the
// three stages over its candidates.
tolvane::Result<DesiredChoice> DeviceDesiredAlgorithmCombinationMinerVersion(
    const store::Client& client, int64_t device_id);
tolvane::Result<DesiredChoice> DeviceDesiredAlgorithmCombinationMinerVersion(
    const store::Client& client, const store::Device& device, const CandidateCatalogue& catalogue);

// The choice from what was already read of a device: nothing when the
// device is disabled, else the three stages over its candidates.
DesiredChoice DeviceChoice(const store::DeviceConfiguration& configuration,
                           const std::vector<AlgorithmCombinationMinersWithStats>& combinations);

}  // namespace mining
