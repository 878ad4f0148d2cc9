/*
 * Stores and reads the settings of a device at its three levels. The single reads share
 * FirstOrDefault and the writes share UpdateOrCreate; both work on the first row that a query for
 * the level's key finds. A combination-level change travels through the kTuning table, which gives
 * ApplyRepresentation the columns to write and CheckTuning the ranges to test. The write does not
 * call CheckTuning, so a caller that wants the ranges kept calls it first. DeviceSettings reads
 * the two lower levels at once and then answers lookups from memory.
 */
#include "daemon/mining/configuration.h"

#include <fmt/core.h>

#include <map>
#include <string_view>
#include <utility>

namespace mining {
namespace {

using tolvane::Result;
namespace dc = store::deviceconfiguration;
namespace dacc = store::devicealgorithmcombinationconfiguration;
namespace dacmc = store::devicealgorithmcombinationminerconfiguration;

// The first row of `query`, or an unsaved record with every field empty.
template <class R>
Result<std::shared_ptr<R>> FirstOrDefault(store::QueryBuilder<R> query) {
  // A not-found error alone becomes the default record. Any other store error is handed on, so
  // that a failed read is not mistaken for a device without settings.
  auto found = query.First();
  if (found) return found;
  if (store::IsNotFound(found.error())) return std::make_shared<R>();
  return found;
}

// The stored row of `query`, changed by `change`, or a new row made by
// `create`; both receive a builder and fill in the settings.
template <class R, class Create, class Change>
Result<std::shared_ptr<R>> UpdateOrCreate(const store::EntityClient<R>& entity,
                                          store::QueryBuilder<R> query, Create create,
                                          Change change) {
  // This lookup decides which of the two callbacks runs. A new row needs its key columns from
  // `create`; a found row already has them, so `change` deals with the settings alone.
  auto found = query.First();
  if (!found) {
    if (!store::IsNotFound(found.error())) return found;
    auto builder = entity.Create();
    create(builder);
    return builder.Save();
  }
  auto builder = (*found)->Update();
  change(builder);
  return builder.Save();
}

// The combination level's tuning members, each with its key (the name of
// its column too) and the values a miner can be given for it. 0 passes for
// every one: the page writes it for "none".
using Representation = DeviceAlgorithmCombinationConfigurationRepresentation;
using Combination = store::DeviceAlgorithmCombinationConfiguration;
// One row per tuning value, so that checking and storing can loop over the fields. The constructor
// is consteval: the column is resolved from the key while compiling, and no name is looked up at
// run time.
struct TuningField {
  consteval TuningField(Nullable<int64_t> Representation::*member, std::string_view key,
                        int64_t min, int64_t max, std::string_view unit)
      : member(member),
        key(key),
        column(store::ColumnOf<Combination>(key)),
        min(min),
        max(max),
        unit(unit) {}

  // A pointer to member, so that `input.*field.member` reaches this row's field in whatever
  // representation is at hand.
  Nullable<int64_t> Representation::*member;
  std::string_view key;
  size_t column;
  int64_t min;
  int64_t max;
  std::string_view unit;
};
// A row added here is range-checked and stored without further code. The bounds are inclusive.
// Where the minimum is 1, 0 lies outside the range and passes by the separate test in CheckTuning;
// for the offsets and the fan speed it lies inside anyway.
constexpr TuningField kTuning[] = {
    {&Representation::MemoryClockLocked, "memory_clock_locked", 1, 10'000, "MHz"},
    {&Representation::CoreClockLocked, "core_clock_locked", 1, 10'000, "MHz"},
    {&Representation::MemoryClockVFOffset, "memory_clock_vf_offset", -10'000, 10'000, "MHz"},
    {&Representation::CoreClockVFOffset, "core_clock_vf_offset", -10'000, 10'000, "MHz"},
    // Watts for most miners, percent of the card's own limit for some.
    {&Representation::PowerLimit, "power_limit", 1, 1'000, "W or %"},
    {&Representation::FanSpeed, "fan_speed", 0, 100, "%"},
};

// Applies the representation to a builder: a value sets the column; null
// clears it when `clear` is given (a found row), and leaves it out of a new
// row.
template <class B>
void ApplyRepresentation(B& builder, const Representation& input, bool clear) {
  // Generic over the field type, because Disabled holds a bool and the tuning fields hold an
  // int64_t. A key that was absent from the input matches neither branch, so its column keeps what
  // it has.
  auto apply = [&](const auto& field, size_t column) {
    if (const auto* value = field.Pointer()) {
      // A given 0 is written as the number 0. It does not empty the column; null does that.
      builder.mutation().Set(column, store::sql::Value(*value));
    } else if (clear && field.Set && field.Null) {
      builder.mutation().Clear(column);
    }
  };
  // Handled apart from the table, as it is a flag without a range or a unit.
  apply(input.Disabled, store::ColumnOf<Combination>("disabled"));
  for (const TuningField& field : kTuning) apply(input.*field.member, field.column);
}

}  // namespace

// Stops at the first bad value in table order, so one message names one field. A core clock of
// 12000 gives "core_clock_locked 12000 is out of range: 1 to 10000 MHz, or 0 for none". A memory
// offset of -500 passes, while a locked memory clock of -500 is refused.
tolvane::Status CheckTuning(const DeviceAlgorithmCombinationConfigurationRepresentation& input) {
  for (const TuningField& field : kTuning) {
    const int64_t* value = (input.*field.member).Pointer();
    if (value == nullptr || *value == 0 || (*value >= field.min && *value <= field.max)) continue;
    return tolvane::Fail(fmt::format("{} {} is out of range: {} to {} {}, or 0 for none", field.key,
                                     *value, field.min, field.max, field.unit));
  }
  return {};
}

Result<std::shared_ptr<store::DeviceConfiguration>> DeviceConfigurationGetOrDefault(
    const store::Client& client, int64_t device_id) {
  return FirstOrDefault(client.DeviceConfiguration.Query().Where(dc::DeviceID(device_id)));
}

Result<std::shared_ptr<store::DeviceConfiguration>> DeviceConfigurationUpdateOrCreate(
    const store::Client& client, const store::DeviceConfiguration& input) {
  // The row is found by the input's DeviceID. Apart from that and Disabled nothing of the input is
  // read, so an ID in it does not select the row.
  return UpdateOrCreate(
      client.DeviceConfiguration, client.DeviceConfiguration.Query().Where(dc::DeviceID(input.DeviceID)),
      [&](auto& b) { b.SetDeviceID(input.DeviceID).SetNillableDisabled(input.Disabled); },
      [&](auto& b) { b.SetNillableDisabled(input.Disabled); });
}

Result<std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration>>
DeviceAlgorithmCombinationConfigurationGetOrDefault(const store::Client& client, int64_t device_id,
                                                    int64_t combination_id) {
  return FirstOrDefault(client.DeviceAlgorithmCombinationConfiguration.Query().Where(
      dacc::DeviceID(device_id), dacc::AlgorithmCombinationID(combination_id)));
}

Result<std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration>>
DeviceAlgorithmCombinationConfigurationUpdateOrCreate(const store::Client& client, int64_t device_id,
                                                      int64_t combination_id,
                                                      const Representation& input) {
  return UpdateOrCreate(
      client.DeviceAlgorithmCombinationConfiguration,
      client.DeviceAlgorithmCombinationConfiguration.Query().Where(
          dacc::DeviceID(device_id), dacc::AlgorithmCombinationID(combination_id)),
      [&](auto& b) {
        // Both key columns are set before the settings, as the row is found again by them. A null
        // in the input has nothing to clear in a new row, hence clear=false.
        b.SetDeviceID(device_id).SetAlgorithmCombinationID(combination_id);
        ApplyRepresentation(b, input, /*clear=*/false);
      },
      [&](auto& b) { ApplyRepresentation(b, input, /*clear=*/true); });
}

Result<std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration>>
DeviceAlgorithmCombinationMinerConfigurationGetOrDefault(const store::Client& client,
                                                         int64_t device_id, int64_t combination_id,
                                                         int64_t miner_id) {
  return FirstOrDefault(client.DeviceAlgorithmCombinationMinerConfiguration.Query().Where(
      dacmc::DeviceID(device_id), dacmc::AlgorithmCombinationID(combination_id),
      dacmc::MinerID(miner_id)));
}

Result<std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration>>
DeviceAlgorithmCombinationMinerConfigurationUpdateOrCreate(
    const store::Client& client, const store::DeviceAlgorithmCombinationMinerConfiguration& input) {
  // Device, combination and miner together are the key; the found row has its flag changed and its
  // key left alone.
  return UpdateOrCreate(
      client.DeviceAlgorithmCombinationMinerConfiguration,
      client.DeviceAlgorithmCombinationMinerConfiguration.Query().Where(
          dacmc::DeviceID(input.DeviceID), dacmc::AlgorithmCombinationID(input.AlgorithmCombinationID),
          dacmc::MinerID(input.MinerID)),
      [&](auto& b) {
        b.SetDeviceID(input.DeviceID)
            .SetAlgorithmCombinationID(input.AlgorithmCombinationID)
            .SetMinerID(input.MinerID)
            .SetNillableDisabled(input.Disabled);
      },
      [&](auto& b) { b.SetNillableDisabled(input.Disabled); });
}

// Takes two statements however many combinations and miners the device has. If either fails, the
// whole load fails, so no caller works with one level filled and the other silently empty.
Result<DeviceSettings> DeviceSettings::Load(const store::Client& client, int64_t device_id) {
  DeviceSettings out;
  // In id order, so that of two rows for one key the first wins, as with
  // the single reads.
  auto combinations = client.DeviceAlgorithmCombinationConfiguration.Query()
                          .Where(dacc::DeviceID(device_id))
                          .Order(store::Asc("id"))
                          .All();
  if (!combinations) return std::unexpected(combinations.error());
  // emplace does not replace an entry that is already there. With rows 4 and 9 both stored for
  // combination 7, row 4 comes first and stays.
  for (auto& row : *combinations) out.combinations_.emplace(row->AlgorithmCombinationID, row);
  auto miners = client.DeviceAlgorithmCombinationMinerConfiguration.Query()
                    .Where(dacmc::DeviceID(device_id))
                    .Order(store::Asc("id"))
                    .All();
  if (!miners) return std::unexpected(miners.error());
  for (auto& row : *miners) {
    // The pair keeps the settings of one miner apart for each combination it is used with.
    out.miners_.emplace(std::pair{row->AlgorithmCombinationID, row->MinerID}, row);
  }
  return out;
}

std::shared_ptr<store::DeviceAlgorithmCombinationConfiguration> DeviceSettings::Combination(
    int64_t combination_id) const {
  // Repeated calls for a stored row return the same shared record, so a change made through one
  // pointer shows in the others. For a missing row each call makes a fresh record, and two such
  // results differ as pointers.
  auto found = combinations_.find(combination_id);
  if (found != combinations_.end()) return found->second;
  return std::make_shared<store::DeviceAlgorithmCombinationConfiguration>();
}

std::shared_ptr<store::DeviceAlgorithmCombinationMinerConfiguration> DeviceSettings::Miner(
    int64_t combination_id, int64_t miner_id) const {
  // The key order is combination, then miner, as in Load. Swapped ids would still compile, both
  // being int64_t, and would find the wrong row or none.
  auto found = miners_.find({combination_id, miner_id});
  if (found != miners_.end()) return found->second;
  return std::make_shared<store::DeviceAlgorithmCombinationMinerConfiguration>();
}

}  // namespace mining
