#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/hardware/detection.h"
#include "daemon/store/client.h"

namespace hardware {

// The devices and their readings as every pass stores them, and the
// queries on the newest reading (the reading row with the highest id).

// The unsaved readings of this moment: the processor's first (when its
// vendor is known), then the graphics cards' in detection order. A failure
// of either probe is returned as it is, with no list.
tolvane::Result<DeviceReadings> SystemDeviceReadings(const store::Client& client,
                                                     const Detection& detection);

// Stores the pass's reading of `computer`, stamped `now` (Unix ms).
tolvane::Result<std::shared_ptr<store::Reading>> CreateReading(const store::Client& client,
                                                               const store::Computer& computer,
                                                               int64_t now);

// The stored device that a detected reading stands for, refreshed, or a new
// one. A stored device matches when it belongs to `computer`, has the
// detected name, and has the detected UUID or, for a device without one
// (an empty UUID counts as none), a stored reading at the same bus and
// address. A match takes the detected memory size, architecture, UUID and
// integrated flag where detection gives them; nothing is ever cleared.
tolvane::Result<std::shared_ptr<store::Device>> UpdateOrCreateDevice(
    const store::Client& client, const store::DeviceReading& detected,
    const store::Computer& computer);

// For each detected reading in order: its device (UpdateOrCreateDevice),
// then its stored reading under `reading`. Stops at the first failure,
// "failed to get or create device: ..." or "failed to create device
// reading: ..."; rows written before it stay. The stored readings come back
// in input order, each with its device and bus attached.
tolvane::Result<DeviceReadings> UpdateDevices(const store::Client& client,
                                              const store::Reading& reading,
                                              const store::Computer& computer,
                                              const DeviceReadings& detected);

// The newest reading; null without error when none is stored.
tolvane::Result<std::shared_ptr<store::Reading>> LastReading(const store::Client& client);

struct LastReadingDeviceReadings {
  std::shared_ptr<store::Reading> reading;  // null when none is stored
  // In ascending order of `order` (a device_reading column), each with its
  // device, the device with its type and vendor.
  DeviceReadings device_readings;
};
tolvane::Result<LastReadingDeviceReadings> LastDeviceReadings(const store::Client& client,
                                                              std::string_view order = "id");

struct LastReadingDevices {
  std::shared_ptr<store::Reading> reading;  // null when none is stored
  // The devices of LastDeviceReadings, in its order, with type and vendor.
  std::vector<std::shared_ptr<store::Device>> devices;
};
tolvane::Result<LastReadingDevices> LastDevices(const store::Client& client);

// The device with its type and vendor; null without error when there is
// no such row.
tolvane::Result<std::shared_ptr<store::Device>> DeviceByID(const store::Client& client, int64_t id);

// The processor's device in the newest reading, with type and vendor; the
// data layer's NotFoundError when there is none (or no reading at all).
tolvane::Result<std::shared_ptr<store::Device>> DeviceCPU(const store::Client& client);

// The device read at `address` in the newest reading (whatever its bus),
// with type and vendor; NotFoundError when there is none.
tolvane::Result<std::shared_ptr<store::Device>> DeviceByPCIAddress(const store::Client& client,
                                                                   int64_t address);

}  // namespace hardware
