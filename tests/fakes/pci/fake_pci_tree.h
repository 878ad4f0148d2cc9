#pragma once

#include <optional>
#include <string>

#include "platform/display_devices.h"

namespace fakes {

// One PCI function as the kernel lists it.
struct FakePciDevice {
  std::string slot;  // "<domain>:<bus>:<device>.<function>", e.g. "0000:05:00.0"
  unsigned class_code = 0x030000;
  unsigned vendor = 0;
  unsigned device = 0;
  unsigned subsystem_vendor = 0;
  unsigned subsystem_device = 0;
  unsigned revision = 0;
  std::optional<std::string> label;
};

// A temporary folder laid out like /sys/bus/pci/devices (one folder per
// device with its class, vendor, device, subsystem_vendor,
// subsystem_device, revision and, when given, label files), with a small
// PCI name database beside it and a system root that holds the drivers'
// names of the cards that have one (NVIDIA's per-card information files,
// libdrm's AMD GPU id table). Removed with the object.
//
// On Windows the devices are planted in the registry instead, where the
// system's device installation functions list them (see
// fake_pci_tree_windows.cpp), named as the Linux enumeration would name
// them; the folders exist but nobody reads them. Only one tree may live at
// a time in one Wine prefix: tests that make one hold the resource lock
// "pci_devices".
class FakePciTree {
 public:
  FakePciTree();
  ~FakePciTree();
  FakePciTree(const FakePciTree&) = delete;
  FakePciTree& operator=(const FakePciTree&) = delete;

  // `driver_name`: the name the card's driver gives it, for an NVIDIA card
  // the "Model:" line of its information file under
  // proc/driver/nvidia/gpus, for an AMD card a line of the AMD GPU id table
  // (by device id and revision); none: no driver knows the card.
  void Add(const FakePciDevice& device,
           const std::optional<std::string>& driver_name = std::nullopt);

  // The folder to read as the devices folder.
  std::string Root() const;
  // The name database; it knows AMD's 73bf, NVIDIA's 2503 and 1b80 and
  // Intel's 4680, and nothing of other devices.
  std::string IdsFile() const;
  // The folder the drivers' files lie below, as "/" on a real machine:
  // proc/driver/nvidia/gpus/<slot>/information and
  // usr/share/libdrm/amdgpu.ids, each present only once a card with a
  // driver name was added.
  std::string SystemRoot() const;
  std::string AmdgpuIdsFile() const;
  // Where the enumeration reads all of the above.
  platform::DisplayEnumeration Enumeration() const;

#ifdef _WIN32
  // The registry key, below HKEY_LOCAL_MACHINE, that a device added with
  // this slot and these ids is planted at, for tests that damage it.
  static std::wstring InstanceKey(const FakePciDevice& device);
#endif

  // The names the database gives.
  static constexpr const char* kAmdNavi21 =
      "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]";
  static constexpr const char* kNvidiaRtx3060 = "NVIDIA Corporation GA106 [GeForce RTX 3060]";

 private:
  std::string folder_;
};

}  // namespace fakes
