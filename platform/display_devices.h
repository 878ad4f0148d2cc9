#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// One present PCI device of the display class, as the OS lists it.
struct DisplayDevice {
  // The PCI bus number.
  uint32_t bus = 0;
  // The device number in the high 16 bits, the function number in the low
  // 16 bits.
  uint32_t address = 0;
  // The device's hardware ids in the OS's order, the most specific first:
  // "PCI\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1", ... ,
  // "PCI\VEN_1002&DEV_73BF&CC_0300".
  std::vector<std::string> hardware_ids;
  // The device's name for people: the one its driver gives it where the
  // driver gives one, so that it stays the same across updates of the
  // system's name databases.
  std::string name;
};

struct DisplayEnumeration {
  // The folder that lists the PCI devices, one entry per device named
  // "<domain>:<bus>:<device>.<function>" (Linux).
  std::string pci_devices_root = "/sys/bus/pci/devices";
  // The PCI name database the names of cards no driver names come from;
  // empty: the system's.
  std::string pci_ids_file;
  // The folder the drivers' own names are read below ("/"): the model line
  // NVIDIA's kernel driver publishes for each card
  // (proc/driver/nvidia/gpus/<slot>/information) and the marketing names of
  // libdrm's AMD GPU id table (usr/share/libdrm/amdgpu.ids) (Linux).
  std::string system_root = "/";
};

// The present PCI devices of the display class (class code 0x03), in the
// OS's order. A failure to list them fails the enumeration, and no list is
// given; on Windows, a device whose properties cannot be read is left out
// with one log line, and the others are listed.
tolvane::Result<std::vector<DisplayDevice>> EnumerateDisplayDevices(
    const DisplayEnumeration& options = {});

}  // namespace platform
