#include <mutex>

#include "common/log.h"
#include "daemon/app/app.h"
#include "daemon/app/schedule.h"
#include "daemon/hardware/readings.h"
#include "daemon/report/client.h"

// One pass of the main loop. Its schedule lives here alone; every
// operation it calls belongs to the subsystem folders.

namespace app {

using tolvane::Error;

namespace {

// A failure that the pass survives: one log line and one report.
void Soft(const Error& error) {
  tolvane::log::Print(error.Message());
  report::CaptureError(error);
}

}  // namespace

Status App::Step() {
  if (Status s = LoadUserSession(); !s) {
    return tolvane::Fail(Error::Wrap("failed to load user session", s.error()));
  }
  std::shared_ptr<const store::Session> pass_session = session.load();
  // A websocket task of a session that ended goes before anything else.
  EndWebsocketOfOtherSession(pass_session.get());
  if (!pass_session) return {};
  // The pass's computer is loaded by the computer step; without one no
  // reading can be stored.
  std::shared_ptr<const store::Computer> pass_computer = computer.load();
  if (!pass_computer) return {};

  hardware::DeviceReadings device_readings = ReadSystemDevices();
  if (Status s = StoreReading(*pass_computer, device_readings); !s) return s;

  // 18. The websocket task of this session.
  StartWebsocket(pass_session, pass_computer);
  return {};
}

hardware::DeviceReadings App::ReadSystemDevices() {
  auto readings = hardware::SystemDeviceReadings(client, detection);
  if (!readings) {
    Soft(Error::Wrap("failed to get system device readings", readings.error()));
    return {};
  }
  return std::move(*readings);
}

Status App::StoreReading(const store::Computer& pass_computer,
                         const hardware::DeviceReadings& device_readings) {
  // The routes that read devices hold the same lock, so they never see a
  // reading without its device readings.
  std::lock_guard lock(mutex);
  auto reading = hardware::CreateReading(client, pass_computer, clock());
  if (!reading) return tolvane::Fail(Error::Wrap("failed to create reading", reading.error()));
  if (auto stored = hardware::UpdateDevices(client, **reading, pass_computer, device_readings);
      !stored) {
    return tolvane::Fail(Error::Wrap("failed to update devices", stored.error()));
  }
  // The hash-rate readings of the running miners are the third write of
  // this lock, stored under the same reading.
  return {};
}

}  // namespace app
