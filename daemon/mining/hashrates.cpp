/*
 * Collects the hash rates that running miners report and keeps them as readings.
 * SystemProcessDeviceReadings goes through the processes not marked dead, asks each one's miner,
 * and turns the answer into unsaved readings, leaving out devices that have not hashed yet.
 * CreateProcessDeviceReadings is a separate step that saves them under a given reading, and the
 * Last functions read the newest ones back. MinerAnswerNotes is shared between passes, so that a
 * complaint about a process is logged once and not on every pass.
 */
#include "daemon/mining/hashrates.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/pci_address.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/statistics.h"

namespace mining {
namespace {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// The entry as its log lines show it. Throws nlohmann's exception when a
// text is not UTF-8, unless `replace` says to put the replacement character
// in its place.
std::string EntryJson(const miners::MinerAPIDeviceHashrate& entry, bool replace = false) {
  // The indent of -1 gives one compact line, and the false leaves non-ASCII characters unescaped.
  nlohmann::ordered_json json = entry;
  return json.dump(-1, ' ', false,
                   replace ? nlohmann::ordered_json::error_handler_t::replace
                           : nlohmann::ordered_json::error_handler_t::strict);
}

// The stored device an entry names, null when it names none.
Result<std::shared_ptr<store::Device>> EntryDevice(const store::Client& client,
                                                   const miners::MinerAPIDeviceHashrate& entry) {
  // The order of the tests matters. A CPU is found by its type alone, then a PCI address is used,
  // and an index counts only when there is no address. An entry with both is thus found by its
  // address; one with an index alone is an error.
  const miners::MinerAPIDevice& device = entry.Device;
  if (device.Type == "cpu") return hardware::DeviceCPU(client);
  if (!device.PCIAddress.empty()) {
    auto address = hardware::ParsePCIAddress(device.PCIAddress);
    if (!address) return std::unexpected(address.error());
    return hardware::DeviceByPCIAddress(client, *address);
  }
  if (device.Index) return tolvane::Fail("device index is not supported");
  // Replaces bad characters, because an exception thrown while writing this line would leave the
  // function instead of the plain null result.
  tolvane::log::Printf("no identifying information in miner API device: {}",
                       tolvane::LogText(EntryJson(entry, /*replace=*/true)));
  return nullptr;
}

// Whether the process has stored a rate above 0 for the process device.
Result<bool> HasHashed(const store::Client& client, int64_t process_device_id) {
  // Rates are whole numbers, so "between 1 and the maximum" means above 0. The filter reaches the
  // process device through the reading each rate belongs to. MaskNotFound turns "no such row" into
  // null, which leaves real store errors apart.
  auto found = store::MaskNotFound(
      client.CoinAlgorithmReading.Query()
          .Where(store::FieldBetween<store::CoinAlgorithmReading>(
                     "hashrate", int64_t{1}, std::numeric_limits<int64_t>::max()),
                 store::coinalgorithmreading::HasProcessDeviceReadingWith(
                     store::processdevicereading::ProcessDeviceID(process_device_id)))
          .First());
  if (!found) return std::unexpected(found.error());
  return *found != nullptr;
}

// A reading of a device that has not hashed yet is no sample: a miner
// preparing (XMRig building its dataset) answers 0, or no figure at all,
// and that is no rate of the device. Once the device has hashed, a 0 is
// what it mines (a stalled card, a lost pool) and counts.
Result<bool> NotHashedYet(const store::Client& client, const store::ProcessDeviceReading& reading) {
  // One rate above 0 in the fresh reading settles it without a query. With zeros only, or with no
  // rates at all, the stored history decides.
  for (const auto& rate : reading.Edges.CoinAlgorithmReadings) {
    if (rate->Hashrate > 0) return false;
  }
  auto hashed = HasHashed(client, reading.ProcessDeviceID);
  if (!hashed) return std::unexpected(hashed.error());
  return !*hashed;
}

// The key says what counts as the same complaint, and the line is what gets printed. They are
// separate so that figures in the line may change without the line being said again.
void SayOnce(MinerAnswerNotes& notes, int64_t process_id, const std::string& key,
             const std::string& line) {
  if (notes.First(process_id, key)) tolvane::log::Print(tolvane::LogText(line));
}

}  // namespace

// The subscript makes an empty set for a process not seen before, and insert reports whether the
// key was new. Asking therefore also marks the key as said: a second call with the same arguments
// returns false.
bool MinerAnswerNotes::First(int64_t process_id, const std::string& key) {
  return said_[process_id].insert(key).second;
}

// Drops the notes of processes that are not in `live`, so that the map does not grow with each
// process that ends.
void MinerAnswerNotes::Keep(const std::vector<int64_t>& live) {
  std::erase_if(said_, [&](const auto& entry) {
    return std::find(live.begin(), live.end(), entry.first) == live.end();
  });
}

Result<ProcessDeviceReadings> SystemProcessDeviceReadings(const miners::Context& context,
                                                          MinerAnswerNotes& notes, int64_t now) {
  // The miner's name is needed to pick the query function, and the combination to know which coin
  // algorithms the rates belong to.
  auto processes = context.client.Process.Query()
                       .Where(store::process::DeadAtIsNil())
                       .WithMinerVersion([](store::MinerVersionQuery& q) { q.WithMiner(); })
                       .WithAlgorithmCombination()
                       .All();
  if (!processes) return std::unexpected(processes.error());
  for (const auto& process : *processes) {
    if (auto& combination = process->Edges.AlgorithmCombination) {
      // Rates are matched to these elements by position, so they must be loaded before any miner
      // is asked. A failure here ends the whole pass.
      if (Status s = catalogue::LoadAlgorithmCombinationElements(*combination); !s) {
        return std::unexpected(s.error());
      }
    }
  }

  std::vector<int64_t> live;
  for (const auto& process : *processes) live.push_back(process->ID);
  // Runs before the miners are asked, with every process still alive in the list, including those
  // whose query fails below.
  notes.Keep(live);

  ProcessDeviceReadings out;
  for (const auto& process : *processes) {
    // A miner that does not answer costs its own process's readings; the failure is logged and the
    // others are still asked.
    auto readings = SystemProcessProcessDeviceReadings(context, *process, notes, now);
    if (!readings) {
      tolvane::log::Printf("failed to get hashrate: {}",
                           tolvane::LogText(readings.error().Message()));
      continue;
    }
    out.insert(out.end(), readings->begin(), readings->end());
  }
  return out;
}

Result<ProcessDeviceReadings> SystemProcessProcessDeviceReadings(const miners::Context& context,
                                                                 const store::Process& process,
                                                                 MinerAnswerNotes& notes,
                                                                 int64_t now) {
  const auto& version = process.Edges.MinerVersion;
  // A missing version or miner edge gives an empty name, so the lookup itself needs no null check.
  const std::string name = version && version->Edges.Miner ? version->Edges.Miner->Name : "";
  const miners::MinerInfo& miner = miners::LookupMiner(name);
  // LookupMiner returns a reference, so a miner that cannot be asked shows by its empty QueryApi
  // and not by a null.
  if (!miner.QueryApi) {
    return tolvane::Fail(fmt::format("failed to query miner API: {}: unknown miner", name));
  }
  auto response = miner.QueryApi(context, process);
  if (!response) {
    return tolvane::Fail(
        Error::Wrap(fmt::format("failed to query miner API: {}", name), response.error()));
  }

  ProcessDeviceReadings out;
  bool preparing = false;
  for (const auto& entry : response->Devices) {
    // There are three outcomes: a reading, null for an entry that names no device, which
    // EntryDevice has already logged, and an error, which is handled below without giving up the
    // other entries.
    auto reading =
        ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(context.client, process, entry);
    if (reading) {
      if (!*reading) continue;
      // Needs the reading's process device id, which the conversion has filled in. A store error
      // here ends the process's pass, as it is no fault of the single entry.
      auto not_yet = NotHashedYet(context.client, **reading);
      if (!not_yet) return std::unexpected(not_yet.error());
      if (*not_yet) {
        preparing = true;
      } else {
        out.push_back(std::move(*reading));
      }
      continue;
    }
    // The strict form is used here: an entry whose text is not UTF-8 makes the call fail for this
    // process instead of being skipped.
    std::string text;
    try {
      text = EntryJson(entry);
    } catch (const nlohmann::json::exception& e) {
      return tolvane::Fail(
          fmt::format("failed to marshal miner API device: {}: {}", name, e.what()));
    }
    // The same device failing the same way is said once per process; its
    // rates, part of the line, change every pass.
    const miners::MinerAPIDevice& device = entry.Device;
    // An absent index enters the key as -1. The error message is part of the key too, so the same
    // device failing in another way is logged again.
    SayOnce(notes, process.ID,
            fmt::format("entry {} {} {}: {}", device.Type, device.Index.value_or(-1),
                        device.PCIAddress, reading.error().Message()),
            fmt::format("failed to make process-device reading from miner API device: {}: {}: {}",
                        name, text, reading.error().Message()));
  }

  // One usable reading is enough to skip the notes below, even if other devices are still
  // preparing.
  if (!out.empty()) return out;
  // Tells an answer without devices from one whose devices have no rate yet. The second is noted
  // once the process is older than the benchmark duration, since before that a miner may still be
  // preparing. The age is printed in whole seconds: 125900 ms gives 125. If every entry failed or
  // named no device, nothing is added, as those cases were logged one by one.
  if (response->Devices.empty()) {
    SayOnce(notes, process.ID, "no device",
            fmt::format("no hash rate from {} process {}: {}", name, process.ID,
                        response->Lacking.empty() ? "its answer names no device"
                                                  : response->Lacking));
  } else if (preparing && now - process.StartedAt > kBenchmarkDurationMs) {
    // Not hashed when the benchmark decides: the start fails without a
    // rate, and the log says why once.
    SayOnce(notes, process.ID, "no rate",
            fmt::format("no hash rate from {} process {} in the {} s since its start: {}", name,
                        process.ID, (now - process.StartedAt) / 1000,
                        response->Lacking.empty() ? "it reports 0" : response->Lacking));
  }
  // An empty list is a success, so the caller does not log it as a failed query.
  return out;
}

Result<std::shared_ptr<store::ProcessDeviceReading>>
ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
    const store::Client& client, const store::Process& process,
    const miners::MinerAPIDeviceHashrate& entry) {
  // Null passes through as a success without a reading. That differs from an error, which the
  // caller reports with the entry's text.
  auto device = EntryDevice(client, entry);
  if (!device) return std::unexpected(device.error());
  if (!*device) return nullptr;

  // A device the miner reports but the process does not use is not found.
  auto process_device = client.ProcessDevice.Query()
                            .Where(store::FieldEQ<store::ProcessDevice>("process_id", process.ID),
                                   store::FieldEQ<store::ProcessDevice>("device_id", (*device)->ID))
                            .First();
  if (!process_device) return std::unexpected(process_device.error());

  // Nothing is saved here. The process device is kept as an edge as well as an id, and
  // CreateProcessDeviceReadings takes the edge first.
  auto reading = std::make_shared<store::ProcessDeviceReading>();
  reading->ProcessDeviceID = (*process_device)->ID;
  reading->Edges.ProcessDevice = *process_device;
  // A named object with static lifetime, so that `elements` can refer to either list without
  // copying. With no combination loaded the list is empty and the reading carries no rates.
  static const std::vector<std::shared_ptr<store::AlgorithmCombinationElement>> kNoElements;
  const auto& elements =
      process.Edges.AlgorithmCombination
          ? process.Edges.AlgorithmCombination->Edges.AlgorithmCombinationElements
          : kNoElements;
  // The rates belong to the combination's elements by position; a rate
  // beyond the last element has no coin algorithm to be booked to.
  for (size_t i = 0; i < entry.Hashrate.size() && i < elements.size(); ++i) {
    // With two elements and three reported rates, the first two are booked and the third is
    // dropped. With one reported rate, the second element gets no record rather than a 0.
    auto rate = std::make_shared<store::CoinAlgorithmReading>();
    rate->CoinAlgorithmID = elements[i]->CoinAlgorithmID;
    rate->Hashrate = entry.Hashrate[i].Hashrate;
    // The edge is a stub with the ID alone; no coin or algorithm is loaded into it.
    rate->Edges.CoinAlgorithm = std::make_shared<store::CoinAlgorithm>();
    rate->Edges.CoinAlgorithm->ID = rate->CoinAlgorithmID;
    reading->Edges.CoinAlgorithmReadings.push_back(std::move(rate));
  }
  return reading;
}

Result<ProcessDeviceReadings> CreateProcessDeviceReadings(const store::Client& client,
                                                          const store::Reading& reading,
                                                          const ProcessDeviceReadings& readings) {
  // The input records stay as they are, and the result holds the newly stored ones in the same
  // order. The first save that fails ends the loop, and the error is returned in place of the
  // list.
  ProcessDeviceReadings out;
  for (const auto& unsaved : readings) {
    const int64_t process_device_id =
        unsaved->Edges.ProcessDevice ? unsaved->Edges.ProcessDevice->ID : unsaved->ProcessDeviceID;
    // The process-device reading is saved before its rates, because each rate stores the new row's
    // ID.
    auto stored = client.ProcessDeviceReading.Create()
                      .SetReadingID(reading.ID)
                      .SetProcessDeviceID(process_device_id)
                      .Save();
    if (!stored) {
      return tolvane::Fail(Error::Wrap("failed to create process device reading", stored.error()));
    }
    // A reading without rates is stored too, as a row with no coin algorithm readings under it.
    for (const auto& rate : unsaved->Edges.CoinAlgorithmReadings) {
      auto saved = client.CoinAlgorithmReading.Create()
                       .SetProcessDeviceReadingID((*stored)->ID)
                       .SetCoinAlgorithmID(rate->CoinAlgorithmID)
                       .SetHashrate(rate->Hashrate)
                       .Save();
      if (!saved) {
        return tolvane::Fail(Error::Wrap("failed to create coin algorithm reading", saved.error()));
      }
      (*stored)->Edges.CoinAlgorithmReadings.push_back(std::move(*saved));
    }
    out.push_back(std::move(*stored));
  }
  return out;
}

Result<std::shared_ptr<store::CoinAlgorithmReading>> LastCoinAlgorithmReading(
    const store::Client& client, const store::Process& process, const store::Device& device,
    const store::CoinAlgorithm& coin_algorithm) {
  using Found = std::shared_ptr<store::CoinAlgorithmReading>;
  // Narrows down in three steps: the process device, its newest reading, then the rate for the
  // coin algorithm. A step that finds nothing ends in a null pointer and success; a store error is
  // returned as an error.
  auto process_device =
      store::MaskNotFound(client.ProcessDevice.Query()
                              .Where(store::FieldEQ<store::ProcessDevice>("process_id", process.ID),
                                     store::FieldEQ<store::ProcessDevice>("device_id", device.ID))
                              .First());
  if (!process_device) return std::unexpected(process_device.error());
  // The device takes no part in this process, so it can have no rate from it.
  if (!*process_device) return Found();
  // Only the newest reading of the process device counts: a pass that did
  // not book this coin algorithm shows none, rather than an older value.
  auto newest = store::MaskNotFound(
      client.ProcessDeviceReading.Query()
          .Where(store::processdevicereading::ProcessDeviceID((*process_device)->ID))
          .Order(store::Desc("id"))
          .First());
  if (!newest) return std::unexpected(newest.error());
  // The process device exists but no pass has stored a reading for it yet.
  if (!*newest) return Found();
  return store::MaskNotFound(client.CoinAlgorithmReading.Query()
                                 .Where(store::FieldEQ<store::CoinAlgorithmReading>(
                                            "process_device_reading_id", (*newest)->ID),
                                        store::FieldEQ<store::CoinAlgorithmReading>(
                                            "coin_algorithm_id", coin_algorithm.ID))
                                 .First());
}

Result<std::vector<std::shared_ptr<store::CoinAlgorithmReading>>> LastReadingCoinAlgorithmReadings(
    const store::Client& client) {
  // Before the first reading is stored there is nothing to follow, and the result is an empty list
  // rather than an error.
  auto last = hardware::LastReading(client);
  if (!last) return std::unexpected(last.error());
  if (!*last) return std::vector<std::shared_ptr<store::CoinAlgorithmReading>>{};
  // Walks from the reading over its process-device readings to their rates, for all processes
  // together. Coin and algorithm are loaded along, so a caller can name each rate without further
  // queries.
  return client.Reading.QueryProcessDeviceReadings(*last)
      .QueryCoinAlgorithmReadings()
      .WithCoinAlgorithm([](store::CoinAlgorithmQuery& q) { q.WithCoin().WithAlgorithm(); })
      .All();
}

}  // namespace mining
