#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/mining/candidates.h"
#include "daemon/mining/tuning.h"
#include "daemon/store/client.h"

// The miner processes that should run: one per group of devices of the
// newest reading that have the same choice and alike hardware, and the
// comparison of processes that decides which to stop and which to start.

namespace mining {

using Processes = std::vector<std::shared_ptr<store::Process>>;

// One device's choice: the combination, the version and the combination
// configuration whose tuning values the device runs with.
struct ACMVC {
  int64_t AlgorithmCombinationID = 0;
  int64_t MinerVersionID = 0;
  std::shared_ptr<const store::DeviceAlgorithmCombinationConfiguration> Configuration;

  Tuning tuning() const { return Configuration ? TuningOf(*Configuration) : Tuning{}; }
};

// The grouping key of the desired processes. Devices share a process only
// when their choices are equal, their keys are equal, and none of them has
// a tuning value set: a set value belongs to its own device's
// configuration and equals no other device's, so such a device always gets
// a process of its own.
struct ProcessConfiguration {
  ACMVC acmvc;
  std::string Key;

  bool operator==(const ProcessConfiguration& other) const;
};

// "type vendor memory-class": the device's type id, vendor id and memory
// size in whole GiB (the MiB count divided by 1024, rounded down; 0 when
// unknown), so cards of the same kind with nearly equal memory group apart
// from cards with less.
std::string ProcessKey(const store::Device& device);

struct ProcessDeviceConfiguration {
  int64_t DeviceID = 0;
  Tuning tuning;

  bool operator==(const ProcessDeviceConfiguration&) const = default;
};

// What makes two processes the same; pools and readings take no part, so a
// change of pools does not restart a miner.
struct ProcessSignature {
  int64_t MinerVersionID = 0;
  int64_t AlgorithmCombinationID = 0;
  // In the order the process holds its process devices.
  std::vector<ProcessDeviceConfiguration> ProcessDevices;

  bool operator==(const ProcessSignature&) const = default;
};

ProcessSignature ConfigurationOfProcess(const store::Process& process);

// Equal signatures. Both sides need their process devices loaded, in
// ascending device id.
bool EqualProcesses(const std::shared_ptr<store::Process>& a,
                    const std::shared_ptr<store::Process>& b);

// The members of `a` that have no equal in `b`, in `a`'s order.
template <class T, class Equal>
std::vector<T> Diff(const std::vector<T>& a, const std::vector<T>& b, Equal equal) {
  std::vector<T> out;
  for (const T& x : a) {
    bool found = false;
    for (const T& y : b) {
      if (equal(x, y)) {
        found = true;
        break;
      }
    }
    if (!found) out.push_back(x);
  }
  return out;
}

// The value, or the type's zero value when unset.
template <class T>
T GetOrDefault(const std::optional<T>& value) {
  return value.value_or(T{});
}

// Unsaved processes, each with its reading (the newest), miner version and
// combination (ids only), one process device per device in ascending
// device id with the group's tuning values, and the pools of the newest
// reading's computer for the combination's coin algorithms. None when
// `pause` is set. A device whose choice fails or yields nothing is left
// out.
tolvane::Result<Processes> DesiredProcesses(const store::Client& client, bool pause);

// The desired processes, and for each device that is not disabled but has
// nothing to run, why.
struct DesiredOutcome {
  Processes processes;
  // Device id -> "device <id> (<name>) has nothing to run: <why>".
  std::map<int64_t, std::string> idle;
  // One of those devices passed a candidate over for want of a pool.
  bool wants_pools = false;
};
// The same, with the candidates whose version's install waits after a
// failed try passed over while they wait.
tolvane::Result<DesiredOutcome> DesiredProcesses(const store::Client& client, bool pause,
                                                 CandidateCatalogue::Waits waits);

// Says in the log why a device has nothing to run: once, and again only
// when the reason changes or after the device has run something.
class IdleLog {
 public:
  void Say(const std::map<int64_t, std::string>& idle);

 private:
  std::map<int64_t, std::string> said_;
};

}  // namespace mining
