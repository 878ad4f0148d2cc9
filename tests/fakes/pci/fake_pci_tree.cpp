/*
 * Builds a folder tree that mimics what the kernel and the graphics drivers publish about PCI
 * cards. The constructor lays out the empty tree and the name database, and each Add() writes one
 * card's files. The path methods all derive from the one temporary folder, and Enumeration()
 * bundles them for the code under test. The paths are of use only while the object lives, since
 * the destructor deletes the folder.
 */
#include "tests/fakes/pci/fake_pci_tree.h"

#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/pci/fake_pci_ids.h"
#include "tests/fakes/temp_folder.h"

namespace fakes {
namespace {

namespace fs = std::filesystem;

// The head of libdrm's table: comments, then its version line.
constexpr const char* kAmdgpuIdsHead =
    "# List of AMDGPU IDs\n"
    "#\n"
    "# Syntax:\n"
    "# device_id,\trevision_id,\tproduct_name        <-- single tab after comma\n"
    "\n"
    "1.0.0\n";

// Adds the final line break, so texts passed in come without one.
void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

// What NVIDIA's kernel driver publishes for one card.
std::string NvidiaInformation(const FakePciDevice& d, const std::string& model) {
  // The UUID ends in the device and subsystem device ids: 2503 and 397d give "25030000397d". Two
  // cards with the same pair therefore share a UUID.
  return fmt::format(
      "Model: \t\t {}\n"
      "IRQ:   \t\t 155\n"
      "GPU UUID: \t GPU-00000000-0000-0000-0000-{:04x}{:08x}\n"
      "Video BIOS: \t 94.06.2f.00.9a\n"
      "Bus Type: \t PCIe\n"
      "DMA Size: \t 47 bits\n"
      "DMA Mask: \t 0x7fffffffffff\n"
      "Bus Location: \t {}\n"
      "Device Minor: \t 0\n"
      "GPU Firmware: \t N/A\n"
      "GPU Excluded:\t No",
      model, d.device, d.subsystem_device, d.slot);
}

}  // namespace

FakePciTree::FakePciTree() {
  folder_ = MakeTempFolder("fake-pci-");
  fs::create_directories(fs::path(folder_) / "devices");
  fs::create_directories(SystemRoot());
  std::ofstream(IdsFile()) << FakePciIds();
}

FakePciTree::~FakePciTree() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

// The ids are written as "0x" and zero-padded hexadecimal, for example "0x030000" for the default
// class. Adding a slot again overwrites its files here.
void FakePciTree::Add(const FakePciDevice& d, const std::optional<std::string>& driver_name) {
  const fs::path dir = fs::path(Root()) / d.slot;
  fs::create_directories(dir);
  Write(dir / "class", fmt::format("0x{:06x}", d.class_code));
  Write(dir / "vendor", fmt::format("0x{:04x}", d.vendor));
  Write(dir / "device", fmt::format("0x{:04x}", d.device));
  Write(dir / "subsystem_vendor", fmt::format("0x{:04x}", d.subsystem_vendor));
  Write(dir / "subsystem_device", fmt::format("0x{:04x}", d.subsystem_device));
  Write(dir / "revision", fmt::format("0x{:02x}", d.revision));
  if (d.label) Write(dir / "label", *d.label);
  // The driver's files depend on the vendor; for vendors other than these two a driver name has no
  // effect.
  if (driver_name && d.vendor == 0x10de) {
    const fs::path info = fs::path(SystemRoot()) / "proc/driver/nvidia/gpus" / d.slot;
    fs::create_directories(info);
    Write(info / "information", NvidiaInformation(d, *driver_name));
  }
  if (driver_name && d.vendor == 0x1002) {
    const fs::path table = AmdgpuIdsFile();
    // The head is written once, before the first card, since the version line must precede the
    // entries; later cards are appended.
    if (!fs::exists(table)) {
      fs::create_directories(table.parent_path());
      std::ofstream(table) << kAmdgpuIdsHead;
    }
    // This table uses upper case hexadecimal without "0x": device 0x73bf with revision 0xc1 starts
    // the line "73BF,", a tab, "C1,".
    std::ofstream(table, std::ios::app)
        << fmt::format("{:04X},\t{:02X},\t{}\n", d.device, d.revision, *driver_name);
  }
}

std::string FakePciTree::Root() const { return folder_ + "/devices"; }

std::string FakePciTree::IdsFile() const { return folder_ + "/pci.ids"; }

std::string FakePciTree::SystemRoot() const { return folder_ + "/root"; }

std::string FakePciTree::AmdgpuIdsFile() const {
  return SystemRoot() + "/usr/share/libdrm/amdgpu.ids";
}

platform::DisplayEnumeration FakePciTree::Enumeration() const {
  return {.pci_devices_root = Root(), .pci_ids_file = IdsFile(), .system_root = SystemRoot()};
}

}  // namespace fakes
