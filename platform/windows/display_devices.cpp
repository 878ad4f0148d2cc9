// The display devices from the system's device installation functions:
// the present PCI devices of the display class, each with its bus number,
// address, hardware ids and name. The properties' raw buffers are decoded
// by the portable device_property code, which Linux tests as well.
//
// initguid.h first: this file holds the one definition of the class GUID
// and the property keys it uses.
#include <initguid.h>
// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <devguid.h>
#include <devpkey.h>
// clang-format on

#include <vector>

#include "common/log.h"
#include "platform/device_property.h"
#include "platform/display_devices.h"
#include "platform/os_error.h"

namespace platform {
namespace {

using tolvane::Result;

// The device list, released on every way out.
class DeviceList {
 public:
  explicit DeviceList(HDEVINFO list) : list_(list) {}
  ~DeviceList() { SetupDiDestroyDeviceInfoList(list_); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  HDEVINFO Get() const { return list_; }

 private:
  HDEVINFO list_;
};

// One property of one device, read as the portable reader asks: the buffer
// it gives, the type the system names and the size the system needs.
DevicePropertyCall PropertyCall(HDEVINFO list, SP_DEVINFO_DATA& device, const DEVPROPKEY& key) {
  return [list, &device, &key](std::span<uint8_t> buffer, uint32_t& type,
                               uint32_t& required_size) -> tolvane::Status {
    DEVPROPTYPE received = 0;
    DWORD required = required_size;
    BOOL ok = SetupDiGetDevicePropertyW(list, &device, &key, &received, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &required, 0);
    type = received;
    required_size = required;
    if (!ok) {
      return tolvane::Fail(
          OsError("SetupDiGetDevicePropertyW", static_cast<int>(GetLastError())));
    }
    return {};
  };
}

// The properties of one listed device; the first that cannot be read
// fails it.
Result<DisplayDevice> ReadDevice(HDEVINFO list, SP_DEVINFO_DATA& device) {
  auto bus = GetDeviceProperty<uint32_t>(PropertyCall(list, device, DEVPKEY_Device_BusNumber));
  if (!bus) return std::unexpected(bus.error());
  auto address = GetDeviceProperty<uint32_t>(PropertyCall(list, device, DEVPKEY_Device_Address));
  if (!address) return std::unexpected(address.error());
  auto ids = GetDeviceProperty<std::vector<std::string>>(
      PropertyCall(list, device, DEVPKEY_Device_HardwareIds));
  if (!ids) return std::unexpected(ids.error());
  auto name = GetDeviceProperty<std::string>(PropertyCall(list, device, DEVPKEY_NAME));
  if (!name) return std::unexpected(name.error());
  return DisplayDevice{*bus, *address, std::move(*ids), std::move(*name)};
}

}  // namespace

// The options name Linux's files; the system's own list needs none.
Result<std::vector<DisplayDevice>> EnumerateDisplayDevices(const DisplayEnumeration&) {
  HDEVINFO handle = SetupDiGetClassDevsExW(&GUID_DEVCLASS_DISPLAY, L"PCI", nullptr, DIGCF_PRESENT,
                                           nullptr, nullptr, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return tolvane::Fail(OsError("SetupDiGetClassDevsExW", static_cast<int>(GetLastError())));
  }
  DeviceList list(handle);

  std::vector<DisplayDevice> devices;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(list.Get(), index, &device)) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_ITEMS) break;
      return tolvane::Fail(OsError("SetupDiEnumDeviceInfo", static_cast<int>(err)));
    }
    auto one = ReadDevice(list.Get(), device);
    if (!one) {
      // One device the system cannot describe (a driver half installed, a
      // property it never wrote) must not hide the others.
      tolvane::log::Printf("display device {} left out: {}", index, one.error().Message());
      continue;
    }
    devices.push_back(std::move(*one));
  }
  return devices;
}

}  // namespace platform
