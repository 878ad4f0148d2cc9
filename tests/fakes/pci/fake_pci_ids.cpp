/*
 * Holds a small name table as text and finds a card's name by scanning it line by line,
 * remembering the vendor whose block it is in.
 */
#include "tests/fakes/pci/fake_pci_ids.h"

#include <cstdio>
#include <sstream>

namespace fakes {

const char* FakePciIds() {
  return "# A few entries in the format of the PCI ID database.\n"
         "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
         "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
         "\t\t1002 0e3a  Radeon RX 6900 XT\n"
         "10de  NVIDIA Corporation\n"
         "\t1b80  GP104 [GeForce GTX 1080]\n"
         "\t2503  GA106 [GeForce RTX 3060]\n"
         "8086  Intel Corporation\n"
         "\t4680  AlderLake-S GT1\n";
}

std::optional<std::string> FakePciIdsName(unsigned vendor, unsigned device) {
  std::istringstream lines(FakePciIds());
  std::optional<std::string> vendor_name;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    unsigned id = 0;
    if (line[0] != '\t') {
      // Cleared at each vendor line, so a device id matches only within its own vendor's block.
      vendor_name.reset();
      // Four digits and two spaces come before the name, hence 6; device lines have a tab in
      // front, hence 7 below. Lines with two tabs are subsystems and are skipped.
      if (std::sscanf(line.c_str(), "%x", &id) == 1 && id == vendor) vendor_name = line.substr(6);
    } else if (vendor_name && line.size() > 7 && line[1] != '\t' &&
               std::sscanf(line.c_str() + 1, "%x", &id) == 1 && id == device) {
      return *vendor_name + " " + line.substr(7);
    }
  }
  return std::nullopt;
}

}  // namespace fakes
