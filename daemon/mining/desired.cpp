/*
 * Turns the choices for the newest reading's devices into unsaved process records.
 * DesiredProcesses asks for each device's choice, puts devices with equal ProcessConfiguration
 * into one group, and has BuildProcess make one record per group. ConfigurationOfProcess and
 * EqualProcesses reduce records to signatures for comparison; these depend on the device order, so
 * the ids are sorted before a record is built. The reasons of idle devices are collected on the
 * way in the form that IdleLog prints.
 */
#include "daemon/mining/desired.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/candidates.h"
#include "daemon/mining/choice.h"
#include "daemon/mining/pools.h"

namespace mining {
namespace {

using tolvane::Result;

// The tuning values of two devices' choices agree when both are unset, or
// when both are set in the very same configuration record.
bool SameTuning(const ACMVC& a, const ACMVC& b) {
  // Compares the configurations by pointer, not by content. Two devices that each have their own
  // record with a power limit of 200 do not agree, although the numbers are equal; two devices
  // with no value set do.
  const Tuning x = a.tuning();
  const Tuning y = b.tuning();
  const bool same_record = a.Configuration == b.Configuration;
  auto agree = [&](std::optional<int64_t> Tuning::*value) {
    const bool set_x = (x.*value).has_value();
    const bool set_y = (y.*value).has_value();
    return set_x == set_y && (!set_x || same_record);
  };
  return agree(&Tuning::CoreClockLocked) && agree(&Tuning::CoreClockVfOffset) &&
         agree(&Tuning::MemoryClockLocked) && agree(&Tuning::MemoryClockVfOffset) &&
         agree(&Tuning::PowerLimit) && agree(&Tuning::FanSpeed);
}

// Holds the configuration of the device that opened the group; later devices join by comparing
// equal to it.
struct Group {
  ProcessConfiguration configuration;
  std::vector<int64_t> device_ids;
};

Result<std::shared_ptr<store::Process>> BuildProcess(const store::Client& client,
                                                     const store::Reading& reading,
                                                     const Group& group) {
  const ACMVC& choice = group.configuration.acmvc;
  // The combination's elements give the coin algorithms for which the pools are read.
  auto combination = catalogue::AlgorithmCombinationByID(client, choice.AlgorithmCombinationID);
  if (!combination) return std::unexpected(combination.error());
  std::vector<int64_t> coin_algorithm_ids;
  for (const auto& element : (*combination)->Edges.AlgorithmCombinationElements) {
    coin_algorithm_ids.push_back(element->CoinAlgorithmID);
  }
  // Only this computer's pools: pools stored for an earlier account belong
  // to its wallet.
  auto pools = ComputerCoinAlgorithmPools(client, reading.ComputerID, coin_algorithm_ids);
  if (!pools) return std::unexpected(pools.error());

  // Ids go into both the plain columns and the edges, because ConfigurationOfProcess prefers an
  // edge when there is one. The miner version and combination edges are stubs that carry an ID and
  // nothing else.
  auto process = std::make_shared<store::Process>();
  process->MinerVersionID = choice.MinerVersionID;
  process->AlgorithmCombinationID = choice.AlgorithmCombinationID;
  process->ReadingID = reading.ID;
  process->Edges.Reading = std::make_shared<store::Reading>(reading);
  process->Edges.MinerVersion = std::make_shared<store::MinerVersion>();
  process->Edges.MinerVersion->ID = choice.MinerVersionID;
  process->Edges.AlgorithmCombination = std::make_shared<store::AlgorithmCombination>();
  process->Edges.AlgorithmCombination->ID = choice.AlgorithmCombinationID;
  const Tuning tuning = choice.tuning();
  for (int64_t device_id : group.device_ids) {
    auto process_device = std::make_shared<store::ProcessDevice>();
    process_device->DeviceID = device_id;
    SetTuning(*process_device, tuning);
    process->Edges.ProcessDevices.push_back(std::move(process_device));
  }
  process->Edges.Pools = std::move(*pools);
  return process;
}

}  // namespace

bool ProcessConfiguration::operator==(const ProcessConfiguration& other) const {
  return acmvc.AlgorithmCombinationID == other.acmvc.AlgorithmCombinationID &&
         acmvc.MinerVersionID == other.acmvc.MinerVersionID && Key == other.Key &&
         SameTuning(acmvc, other.acmvc);
}

// A device of type 1 and vendor 2 with 24600 MiB gets "1 2 24", the same key as one with 24576
// MiB. One with 24500 MiB gets "1 2 23" and so a different group.
std::string ProcessKey(const store::Device& device) {
  return fmt::format("{} {} {}", device.TypeID, device.VendorID,
                     GetOrDefault(device.MemorySize) / 1024);
}

// Falls back to the plain id columns when an edge was not loaded. Process devices have no such
// fallback: left unloaded, they count as an empty list.
ProcessSignature ConfigurationOfProcess(const store::Process& process) {
  const auto& edges = process.Edges;
  ProcessSignature signature{
      edges.MinerVersion ? edges.MinerVersion->ID : process.MinerVersionID,
      edges.AlgorithmCombination ? edges.AlgorithmCombination->ID : process.AlgorithmCombinationID,
      {}};
  for (const auto& process_device : edges.ProcessDevices) {
    signature.ProcessDevices.push_back({process_device->DeviceID, TuningOf(*process_device)});
  }
  return signature;
}

bool EqualProcesses(const std::shared_ptr<store::Process>& a,
                    const std::shared_ptr<store::Process>& b) {
  // Two null pointers are equal, and a null equals no process.
  if (!a || !b) return a == b;
  return ConfigurationOfProcess(*a) == ConfigurationOfProcess(*b);
}

Result<Processes> DesiredProcesses(const store::Client& client, bool pause) {
  auto desired = DesiredProcesses(client, pause, {});
  if (!desired) return std::unexpected(desired.error());
  return std::move(desired->processes);
}

Result<DesiredOutcome> DesiredProcesses(const store::Client& client, bool pause,
                                        CandidateCatalogue::Waits waits) {
  // A pause returns before anything is read, with no process and no idle reason.
  DesiredOutcome outcome;
  if (pause) return outcome;
  auto newest = hardware::LastDevices(client);
  if (!newest) return std::unexpected(newest.error());

  std::vector<std::pair<int64_t, ACMVC>> chosen;
  // What every device's candidates are chosen from, read once for all.
  auto catalogue = LoadCandidateCatalogue(client, waits);
  // Without a catalogue no device can be chosen for, so the loop ends and the outcome holds no
  // process. A choice that fails costs just its own device.
  for (const auto& device : newest->devices) {
    // A device without a choice this pass simply runs nothing.
    if (!catalogue) break;
    auto choice = DeviceDesiredAlgorithmCombinationMinerVersion(client, *device, *catalogue);
    if (!choice) continue;
    // The wish for a pool is taken from idle devices alone. A device that passed a candidate over
    // but found another one to run does not raise it.
    if (!choice->Idle.empty()) {
      outcome.wants_pools = outcome.wants_pools || choice->WantsPool;
      outcome.idle[device->ID] = fmt::format("Device {} ({}) has nothing to run: {}", device->ID,
                                             tolvane::LogText(device->Name), choice->Idle);
    }
    if (!choice->AlgorithmCombination || !choice->MinerVersion) continue;
    chosen.push_back(
        {device->ID,
         {choice->AlgorithmCombination->ID, choice->MinerVersion->ID, choice->Configuration}});
  }

  std::vector<Group> groups;
  // Unlike a failed choice above, a device that cannot be read here fails the whole call.
  for (const auto& [device_id, acmvc] : chosen) {
    auto device = RequireDevice(client, device_id);
    if (!device) return std::unexpected(device.error());
    ProcessConfiguration configuration{acmvc, ProcessKey(**device)};
    auto group = std::ranges::find(groups, configuration, &Group::configuration);
    if (group == groups.end()) {
      groups.push_back({std::move(configuration), {device_id}});
    } else {
      group->device_ids.push_back(device_id);
    }
  }

  for (auto& group : groups) {
    // Signatures compare process devices position by position, so devices 3 and 1 in that order
    // would not equal a process that holds 1 and 3.
    std::ranges::sort(group.device_ids);
    auto process = BuildProcess(client, *newest->reading, group);
    if (!process) return std::unexpected(process.error());
    outcome.processes.push_back(std::move(*process));
  }
  return outcome;
}

// try_emplace tells a new device from a known one: a new reason is printed, an equal one skipped,
// a changed one stored and printed.
void IdleLog::Say(const std::map<int64_t, std::string>& idle) {
  for (const auto& [device, why] : idle) {
    auto [said, added] = said_.try_emplace(device, why);
    if (!added && said->second == why) continue;
    said->second = why;
    tolvane::log::Print(why);
  }
  // Forgetting devices that are no longer idle lets the same reason be said again later.
  std::erase_if(said_, [&](const auto& entry) { return !idle.contains(entry.first); });
}

}  // namespace mining
