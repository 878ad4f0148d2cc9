#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/display_devices.h"

namespace hardware {

// One present display-class PCI device of the OS enumeration.
struct SetupAPIDevice {
  // Packed PCI address (see pci_address.h).
  int64_t PCIAddress = 0;
  std::string Name;
  // From the hardware ids; 0 when no id carries the key.
  int64_t PciVendorID = 0;
  int64_t PciDeviceID = 0;
  int64_t PciSubsystemVendorID = 0;
  int64_t PciSubsystemID = 0;
  int64_t PciRevisionID = 0;
  int64_t PciClassCode = 0;
};

// The keys and hexadecimal values of one hardware id such as
// "PCI\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1"; a key given twice keeps
// its last value. Fails with "not a PCI hardware ID: <id>", "invalid PCI
// hardware ID part: <part>" or the number's own error.
tolvane::Result<std::map<std::string, int64_t, std::less<>>> ParsePCIHardwareID(
    std::string_view id);

// The device that the OS's raw record describes: its hardware ids are read
// in order, a later id overriding what an earlier one gave.
tolvane::Result<SetupAPIDevice> FromDisplayDevice(const platform::DisplayDevice& raw);

// The display devices of the OS enumeration; the first failure, of the OS
// or of a hardware id, fails the whole list.
tolvane::Result<std::vector<SetupAPIDevice>> SetupAPIGraphicsCards(
    const platform::DisplayEnumeration& enumeration);

}  // namespace hardware
