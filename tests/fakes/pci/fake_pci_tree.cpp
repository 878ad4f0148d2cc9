#include "tests/fakes/pci/fake_pci_tree.h"

#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fakes {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIds =
    "# A few entries in the format of the PCI ID database.\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "10de  NVIDIA Corporation\n"
    "\t1b80  GP104 [GeForce GTX 1080]\n"
    "\t2503  GA106 [GeForce RTX 3060]\n"
    "8086  Intel Corporation\n"
    "\t4680  AlderLake-S GT1\n";

void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

}  // namespace

FakePciTree::FakePciTree() {
  std::string pattern = (fs::temp_directory_path() / "fake-pci-XXXXXX").string();
  folder_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  fs::create_directories(fs::path(folder_) / "devices");
  std::ofstream(IdsFile()) << kIds;
}

FakePciTree::~FakePciTree() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

void FakePciTree::Add(const FakePciDevice& d) {
  const fs::path dir = fs::path(Root()) / d.slot;
  fs::create_directories(dir);
  Write(dir / "class", fmt::format("0x{:06x}", d.class_code));
  Write(dir / "vendor", fmt::format("0x{:04x}", d.vendor));
  Write(dir / "device", fmt::format("0x{:04x}", d.device));
  Write(dir / "subsystem_vendor", fmt::format("0x{:04x}", d.subsystem_vendor));
  Write(dir / "subsystem_device", fmt::format("0x{:04x}", d.subsystem_device));
  Write(dir / "revision", fmt::format("0x{:02x}", d.revision));
  if (d.label) Write(dir / "label", *d.label);
}

std::string FakePciTree::Root() const { return folder_ + "/devices"; }

std::string FakePciTree::IdsFile() const { return folder_ + "/pci.ids"; }

}  // namespace fakes
