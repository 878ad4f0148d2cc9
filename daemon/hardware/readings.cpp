/*
 * Joins detection with the store: it gathers the machine's devices, finds or creates a stored row
 * for each, saves their readings and answers questions about the newest reading. UpdateDevices
 * needs both the detected list of SystemDeviceReadings and the row saved by CreateReading, so
 * those two come first. The newest reading is the one with the highest id. Two lookups ask the
 * history summaries first to narrow the search, and fall back to the stored rows when the
 * summaries have no answer.
 */
#include "daemon/hardware/readings.h"

#include "common/log.h"
#include "daemon/store/summary.h"

namespace hardware {
namespace {

using tolvane::Error;

// The attached bus row takes precedence over the plain BusID field, so a reading works with or
// without its bus edge loaded.
int64_t BusOf(const store::DeviceReading& reading) {
  return reading.Edges.Bus ? reading.Edges.Bus->ID : reading.BusID;
}

// An empty UUID says nothing of which card this is: two cards that both
// report one must not become one device.
std::optional<std::string> KnownUUID(const store::Device& device) {
  if (device.UUID && !device.UUID->empty()) return device.UUID;
  return std::nullopt;
}

// Handed to WithDevice, so that each device is loaded together with its type and vendor.
void WithTypeAndVendor(store::DeviceQuery& query) { query.WithType().WithVendor(); }

// The device readings stored under `reading_id`. The history summaries know
// which ids they lie between, so only those rows are read, not the table.
tolvane::Result<store::DeviceReadingQuery> DeviceReadingsOf(const store::Client& client,
                                                            int64_t reading_id) {
  auto query = client.DeviceReading.Query();
  query.Where(store::devicereading::ReadingID(reading_id));
  auto spans = store::summary::SpansOf(*client.config.db, reading_id);
  if (!spans) return std::unexpected(spans.error());
  // Without a span the ReadingID condition alone still selects the right rows, only from a wider
  // search.
  if (*spans) {
    const store::summary::Span& span = (*spans)->device_readings;
    // The id range is added to the ReadingID condition and does not replace it, so rows of other
    // readings within the range stay out.
    query.Where(store::FieldBetween<store::DeviceReading>("id", span.first, span.last));
  }
  return query;
}

// The device of the first device reading of the newest reading that
// `condition` selects.
tolvane::Result<std::shared_ptr<store::Device>> DeviceInLastReading(
    const store::Client& client, store::Predicate<store::DeviceReading> condition) {
  auto last = LastReading(client);
  if (!last) return std::unexpected(last.error());
  // A store without readings gives a not-found error, like a reading without a matching row, so
  // callers need to tell only one case apart.
  if (!*last) return std::unexpected(store::NewNotFoundError(store::reading::Table));
  auto query = DeviceReadingsOf(client, (*last)->ID);
  if (!query) return std::unexpected(query.error());
  // When several rows of the reading match, ordering by id makes the choice repeatable: the lowest
  // id is taken.
  auto found = query->Where(std::move(condition))
                   .WithDevice(WithTypeAndVendor)
                   .Order(store::Asc("id"))
                   .First();
  if (!found) return std::unexpected(found.error());
  return (*found)->Edges.Device;
}

}  // namespace

tolvane::Result<DeviceReadings> SystemDeviceReadings(const store::Client& client,
                                                     const Detection& detection) {
  auto cpu = GetCPU(client, detection);
  if (!cpu) return std::unexpected(cpu.error());
  auto cards = GraphicsCards(client, detection);
  if (!cards) return std::unexpected(cards.error());
  DeviceReadings readings;
  // A skipped processor is a null pointer without an error. It must be left out here, because
  // UpdateDevices dereferences each entry.
  if (*cpu) readings.push_back(std::move(*cpu));
  readings.insert(readings.end(), cards->begin(), cards->end());
  return readings;
}

// Saves the parent row alone; UpdateDevices then attaches the device readings to it.
tolvane::Result<std::shared_ptr<store::Reading>> CreateReading(const store::Client& client,
                                                               const store::Computer& computer,
                                                               int64_t now) {
  return client.Reading.Create().SetComputer(computer).SetTimestamp(now).Save();
}

// A device is recognised by computer and name, plus its UUID or, without one, plus the bus and
// address it was read at before. A card with a UUID thus keeps its row when it moves to another
// slot, while one without gets a new row there unless a device of that name was already read at
// that slot.
tolvane::Result<std::shared_ptr<store::Device>> UpdateOrCreateDevice(
    const store::Client& client, const store::DeviceReading& detected,
    const store::Computer& computer) {
  const store::Device& device = *detected.Edges.Device;
  const std::optional<std::string> uuid = KnownUUID(device);
  auto query = client.Device.Query();
  query.Where(store::device::ComputerID(computer.ID), store::device::Name(device.Name));
  if (uuid) {
    query.Where(store::device::UUID(*uuid));
  } else {
    // The devices read at this slot before: from the history summaries when
    // they are current, else from the device readings themselves.
    auto read_here =
        store::summary::DevicesReadAt(*client.config.db, BusOf(detected), detected.Address);
    if (!read_here) return std::unexpected(read_here.error());
    // A null answer means that the summaries cannot tell, not that no device was read here, so the
    // device readings themselves are searched instead.
    if (*read_here) {
      query.Where(store::device::IDIn(**read_here));
    } else {
      query.Where(
          store::device::HasDeviceReadingsWith(store::devicereading::BusID(BusOf(detected)),
                                               store::devicereading::Address(detected.Address)));
    }
  }
  // Two rows can match only where earlier passes stored duplicates; the
  // oldest is the one that has always been taken.
  auto found = query.Order(store::Asc("id")).First();
  if (found) {
    // The name is part of the match and needs no update. The type, vendor and PCI ids keep what
    // was stored when the row was created.
    return (*found)
        ->Update()
        .SetNillableMemorySize(device.MemorySize)
        .SetNillableArchitecture(device.Architecture)
        .SetNillableUUID(uuid)
        .SetNillableIntegrated(device.Integrated)
        .Save();
  }
  // Only "not found" means a new device. Going on to create a row after another failure could
  // store a second row for a known one.
  if (!store::IsNotFound(found.error())) return std::unexpected(found.error());

  // As in BusOf, an attached type or vendor row takes precedence over the plain id field.
  return client.Device.Create()
      .SetComputer(computer)
      .SetTypeID(device.Edges.Type ? device.Edges.Type->ID : device.TypeID)
      .SetVendorID(device.Edges.Vendor ? device.Edges.Vendor->ID : device.VendorID)
      .SetName(device.Name)
      .SetNillableMemorySize(device.MemorySize)
      .SetNillablePciVendorID(device.PciVendorID)
      .SetNillablePciDeviceID(device.PciDeviceID)
      .SetNillablePciSubsystemVendorID(device.PciSubsystemVendorID)
      .SetNillablePciSubsystemID(device.PciSubsystemID)
      .SetNillablePciRevisionID(device.PciRevisionID)
      .SetNillablePciClassCode(device.PciClassCode)
      .SetNillableArchitecture(device.Architecture)
      .SetNillableUUID(uuid)
      .SetNillableIntegrated(device.Integrated)
      .Save();
}

// Stores one device reading per detected entry, in the same order, and returns the saved rows with
// their device and bus attached in memory, which spares callers another query. The first failure
// ends the loop, and the caller then gets the error without the rows saved so far.
tolvane::Result<DeviceReadings> UpdateDevices(const store::Client& client,
                                              const store::Reading& reading,
                                              const store::Computer& computer,
                                              const DeviceReadings& detected) {
  DeviceReadings stored;
  for (const auto& one : detected) {
    // The device row comes first, because the device reading below refers to it.
    auto device = UpdateOrCreateDevice(client, *one, computer);
    if (!device)
      return tolvane::Fail(Error::Wrap("failed to get or create device", device.error()));
    auto saved = client.DeviceReading.Create()
                     .SetReading(reading)
                     .SetDevice(**device)
                     .SetBusID(BusOf(*one))
                     .SetAddress(one->Address)
                     .SetNillableCoreTemperature(one->CoreTemperature)
                     .SetNillablePowerUsage(one->PowerUsage)
                     .SetNillableCoreClock(one->CoreClock)
                     .SetNillableMemoryClock(one->MemoryClock)
                     .SetNillableFanSpeed(one->FanSpeed)
                     .Save();
    if (!saved) return tolvane::Fail(Error::Wrap("failed to create device reading", saved.error()));
    (*saved)->Edges.Device = *device;
    (*saved)->Edges.Bus = one->Edges.Bus;
    stored.push_back(std::move(*saved));
  }
  return stored;
}

// Ordered by id and not by timestamp, so a clock that was set back does not change which reading
// counts as newest. Without any reading the result is null, not an error.
tolvane::Result<std::shared_ptr<store::Reading>> LastReading(const store::Client& client) {
  return store::MaskNotFound(client.Reading.Query().Order(store::Desc("id")).First());
}

tolvane::Result<LastReadingDeviceReadings> LastDeviceReadings(const store::Client& client,
                                                              std::string_view order) {
  auto last = LastReading(client);
  if (!last) return std::unexpected(last.error());
  LastReadingDeviceReadings out;
  // No reading yet is a success with a null reading and an empty list.
  if (!*last) return out;
  auto query = DeviceReadingsOf(client, (*last)->ID);
  if (!query) return std::unexpected(query.error());
  auto readings = query->WithDevice(WithTypeAndVendor).Order(store::Asc(order)).All();
  if (!readings) return std::unexpected(readings.error());
  // Moved only after the query is built, which still needs the reading's id.
  out.reading = std::move(*last);
  out.device_readings = std::move(*readings);
  return out;
}

// Gives one entry per device reading, in their order and without removing repeats, so a device
// with two readings appears twice.
tolvane::Result<LastReadingDevices> LastDevices(const store::Client& client) {
  auto last = LastDeviceReadings(client);
  if (!last) return std::unexpected(last.error());
  LastReadingDevices out;
  out.reading = std::move(last->reading);
  for (const auto& reading : last->device_readings) out.devices.push_back(reading->Edges.Device);
  return out;
}

// Searches all stored devices, not just those of the newest reading; an unknown id gives null
// instead of an error.
tolvane::Result<std::shared_ptr<store::Device>> DeviceByID(const store::Client& client,
                                                           int64_t id) {
  return store::MaskNotFound(
      client.Device.Query().Where(store::device::ID(id)).WithType().WithVendor().First());
}

// Unlike DeviceByID, this reports a missing device as a not-found error, for instance when GetCPU
// skipped the processor in the newest pass.
tolvane::Result<std::shared_ptr<store::Device>> DeviceCPU(const store::Client& client) {
  return DeviceInLastReading(
      client, store::devicereading::HasDeviceWith(store::device::TypeID(kDeviceTypeCPU)));
}

// Takes the packed form, such as 256 for "01:00.0". A card that only earlier readings saw at this
// address is not found.
tolvane::Result<std::shared_ptr<store::Device>> DeviceByPCIAddress(const store::Client& client,
                                                                   int64_t address) {
  return DeviceInLastReading(client, store::devicereading::Address(address));
}

}  // namespace hardware
