#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/miners/miner.h"
#include "daemon/store/client.h"

// The hash rates of the running miners: read from their local APIs each
// pass, one process-device reading per process and device with one
// coin-algorithm reading per reported rate, stored under the pass's
// reading. The miners' devices are matched against the newest stored
// reading, which is the previous pass's while a pass reads its miners.

namespace mining {

using ProcessDeviceReadings = std::vector<std::shared_ptr<store::ProcessDeviceReading>>;

// What has been said about each live process's answers, so that an answer
// that keeps lacking the same thing is said once per process rather than
// every pass. Belongs to the main task.
class MinerAnswerNotes {
 public:
  // True the first time for this process and key.
  bool First(int64_t process_id, const std::string& key);
  // Forgets the processes not in `live`.
  void Keep(const std::vector<int64_t>& live);

 private:
  std::map<int64_t, std::set<std::string>> said_;
};

// The unsaved readings of every live process. A miner that cannot be read
// is logged ("failed to get hashrate: ...") and skipped; only a failing
// query of the live processes or of a combination's elements fails the
// whole reading. `now` (Unix milliseconds) dates the processes' starts.
tolvane::Result<ProcessDeviceReadings> SystemProcessDeviceReadings(const miners::Context& context,
                                                                   MinerAnswerNotes& notes,
                                                                   int64_t now);

// The unsaved readings of one process, loaded with its miner version and
// that version's miner, and its combination with the elements. A device
// entry that cannot be matched is logged, once per process, and skipped.
// A device that has not hashed yet gives no reading: all its rates are 0
// or missing and the process has stored no rate above 0 for it (a miner
// preparing, or XMRig's null right after its start). An answer that names
// no device is said once per process with what it lacked ("no hash rate
// from <miner> process <id>: ..."), and so is a start that has given no
// rate when its benchmark would decide. Errors: "failed to query miner
// API: <miner>: ...", "failed to marshal miner API device: <miner>: ...".
tolvane::Result<ProcessDeviceReadings> SystemProcessProcessDeviceReadings(
    const miners::Context& context, const store::Process& process, MinerAnswerNotes& notes,
    int64_t now);

// One entry of a miner's answer as an unsaved reading of the process device
// it names: "cpu" is the processor of the newest reading, a PCI address
// text the device read at that address there. Position i of the entry's
// rates belongs to the combination's element i; rates beyond the elements
// are not booked. An entry with neither a type "cpu", an address text nor
// an index is logged ("no identifying information in miner API device:
// ...") and gives null. Errors: "device index is not supported", the
// address text's, and the store's (not found when the process does not use
// the device).
tolvane::Result<std::shared_ptr<store::ProcessDeviceReading>>
ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(const store::Client& client,
                                                       const store::Process& process,
                                                       const miners::MinerAPIDeviceHashrate& entry);

// Stores each reading under `reading` with its coin-algorithm readings, in
// order; the first failure ends it ("failed to create process device
// reading: ...", "failed to create coin algorithm reading: ..."), and what
// was stored before stays.
tolvane::Result<ProcessDeviceReadings> CreateProcessDeviceReadings(
    const store::Client& client, const store::Reading& reading,
    const ProcessDeviceReadings& readings);

// The newest hash rate of the coin algorithm that the process reported for
// the device, from the process's newest reading of that device only; null
// when there is none.
tolvane::Result<std::shared_ptr<store::CoinAlgorithmReading>> LastCoinAlgorithmReading(
    const store::Client& client, const store::Process& process, const store::Device& device,
    const store::CoinAlgorithm& coin_algorithm);

// The coin-algorithm readings of the newest reading, each with its coin
// algorithm and that one's coin and algorithm; empty without a reading.
tolvane::Result<std::vector<std::shared_ptr<store::CoinAlgorithmReading>>>
LastReadingCoinAlgorithmReadings(const store::Client& client);

}  // namespace mining
