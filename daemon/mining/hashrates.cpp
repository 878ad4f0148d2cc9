#include "daemon/mining/hashrates.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/pci_address.h"
#include "daemon/hardware/readings.h"

namespace mining {
namespace {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// The entry as its log lines show it. Throws nlohmann's exception when a
// text is not UTF-8, unless `replace` says to put the replacement character
// in its place.
std::string EntryJson(const miners::MinerAPIDeviceHashrate& entry, bool replace = false) {
  nlohmann::ordered_json json = entry;
  return json.dump(-1, ' ', false,
                   replace ? nlohmann::ordered_json::error_handler_t::replace
                           : nlohmann::ordered_json::error_handler_t::strict);
}

// The stored device an entry names, null when it names none.
Result<std::shared_ptr<store::Device>> EntryDevice(const store::Client& client,
                                                   const miners::MinerAPIDeviceHashrate& entry) {
  const miners::MinerAPIDevice& device = entry.Device;
  if (device.Type == "cpu") return hardware::DeviceCPU(client);
  if (!device.PCIAddress.empty()) {
    auto address = hardware::ParsePCIAddress(device.PCIAddress);
    if (!address) return std::unexpected(address.error());
    return hardware::DeviceByPCIAddress(client, *address);
  }
  if (device.Index) return tolvane::Fail("device index is not supported");
  tolvane::log::Printf("no identifying information in miner API device: {}",
                       tolvane::LogText(EntryJson(entry, /*replace=*/true)));
  return nullptr;
}

}  // namespace

Result<ProcessDeviceReadings> SystemProcessDeviceReadings(const miners::Context& context) {
  auto processes = context.client.Process.Query()
                       .Where(store::process::DeadAtIsNil())
                       .WithMinerVersion([](store::MinerVersionQuery& q) { q.WithMiner(); })
                       .WithAlgorithmCombination()
                       .All();
  if (!processes) return std::unexpected(processes.error());
  for (const auto& process : *processes) {
    if (auto& combination = process->Edges.AlgorithmCombination) {
      if (Status s = catalogue::LoadAlgorithmCombinationElements(*combination); !s) {
        return std::unexpected(s.error());
      }
    }
  }

  ProcessDeviceReadings out;
  for (const auto& process : *processes) {
    auto readings = SystemProcessProcessDeviceReadings(context, *process);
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
                                                                 const store::Process& process) {
  const auto& version = process.Edges.MinerVersion;
  const std::string name = version && version->Edges.Miner ? version->Edges.Miner->Name : "";
  const miners::MinerInfo& miner = miners::LookupMiner(name);
  if (!miner.QueryApi) {
    return tolvane::Fail(fmt::format("failed to query miner API: {}: unknown miner", name));
  }
  auto response = miner.QueryApi(context, process);
  if (!response) {
    return tolvane::Fail(
        Error::Wrap(fmt::format("failed to query miner API: {}", name), response.error()));
  }

  ProcessDeviceReadings out;
  for (const auto& entry : response->Devices) {
    auto reading =
        ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(context.client, process, entry);
    if (reading) {
      if (*reading) out.push_back(std::move(*reading));
      continue;
    }
    std::string text;
    try {
      text = EntryJson(entry);
    } catch (const nlohmann::json::exception& e) {
      return tolvane::Fail(
          fmt::format("failed to marshal miner API device: {}: {}", name, e.what()));
    }
    tolvane::log::Printf("failed to make process-device reading from miner API device: {}: {}: {}",
                         name, tolvane::LogText(text), tolvane::LogText(reading.error().Message()));
  }
  return out;
}

Result<std::shared_ptr<store::ProcessDeviceReading>>
ProcessProcessDeviceReadingFromMinerAPIDeviceHashrates(
    const store::Client& client, const store::Process& process,
    const miners::MinerAPIDeviceHashrate& entry) {
  auto device = EntryDevice(client, entry);
  if (!device) return std::unexpected(device.error());
  if (!*device) return nullptr;

  // A device the miner reports but the process does not use is not found.
  auto process_device = client.ProcessDevice.Query()
                            .Where(store::FieldEQ<store::ProcessDevice>("process_id", process.ID),
                                   store::FieldEQ<store::ProcessDevice>("device_id", (*device)->ID))
                            .First();
  if (!process_device) return std::unexpected(process_device.error());

  auto reading = std::make_shared<store::ProcessDeviceReading>();
  reading->ProcessDeviceID = (*process_device)->ID;
  reading->Edges.ProcessDevice = *process_device;
  static const std::vector<std::shared_ptr<store::AlgorithmCombinationElement>> kNoElements;
  const auto& elements =
      process.Edges.AlgorithmCombination
          ? process.Edges.AlgorithmCombination->Edges.AlgorithmCombinationElements
          : kNoElements;
  // The rates belong to the combination's elements by position; a rate
  // beyond the last element has no coin algorithm to be booked to.
  for (size_t i = 0; i < entry.Hashrate.size() && i < elements.size(); ++i) {
    auto rate = std::make_shared<store::CoinAlgorithmReading>();
    rate->CoinAlgorithmID = elements[i]->CoinAlgorithmID;
    rate->Hashrate = entry.Hashrate[i].Hashrate;
    rate->Edges.CoinAlgorithm = std::make_shared<store::CoinAlgorithm>();
    rate->Edges.CoinAlgorithm->ID = rate->CoinAlgorithmID;
    reading->Edges.CoinAlgorithmReadings.push_back(std::move(rate));
  }
  return reading;
}

Result<ProcessDeviceReadings> CreateProcessDeviceReadings(const store::Client& client,
                                                          const store::Reading& reading,
                                                          const ProcessDeviceReadings& readings) {
  ProcessDeviceReadings out;
  for (const auto& unsaved : readings) {
    const int64_t process_device_id =
        unsaved->Edges.ProcessDevice ? unsaved->Edges.ProcessDevice->ID : unsaved->ProcessDeviceID;
    auto stored = client.ProcessDeviceReading.Create()
                      .SetReadingID(reading.ID)
                      .SetProcessDeviceID(process_device_id)
                      .Save();
    if (!stored) {
      return tolvane::Fail(Error::Wrap("failed to create process device reading", stored.error()));
    }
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
  auto process_device =
      store::MaskNotFound(client.ProcessDevice.Query()
                              .Where(store::FieldEQ<store::ProcessDevice>("process_id", process.ID),
                                     store::FieldEQ<store::ProcessDevice>("device_id", device.ID))
                              .First());
  if (!process_device) return std::unexpected(process_device.error());
  if (!*process_device) return Found();
  // Only the newest reading of the process device counts: a pass that did
  // not book this coin algorithm shows none, rather than an older value.
  auto newest = store::MaskNotFound(
      client.ProcessDeviceReading.Query()
          .Where(store::processdevicereading::ProcessDeviceID((*process_device)->ID))
          .Order(store::Desc("id"))
          .First());
  if (!newest) return std::unexpected(newest.error());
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
  auto last = hardware::LastReading(client);
  if (!last) return std::unexpected(last.error());
  if (!*last) return std::vector<std::shared_ptr<store::CoinAlgorithmReading>>{};
  return client.Reading.QueryProcessDeviceReadings(*last)
      .QueryCoinAlgorithmReadings()
      .WithCoinAlgorithm([](store::CoinAlgorithmQuery& q) { q.WithCoin().WithAlgorithm(); })
      .All();
}

}  // namespace mining
