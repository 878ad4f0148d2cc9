// Plants fake PCI devices in the Wine prefix's registry for a program of
// another build to find (the end-to-end test's Windows daemon), as long as
// this one runs:
//
//   fake_pci_devices <slot>,<vendor>,<device>,<subsystem vendor>,<subsystem device>,<revision> ...
//
// the numbers in hexadecimal ("0000:0a:00.0,10de,2503,1462,397d,a1"). Once
// the devices are planted it prints "planted" on standard output; when its
// standard input ends it removes them and exits.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/fakes/pci/fake_pci_tree.h"

int main(int argc, char** argv) {
  fakes::FakePciTree tree;
  for (int i = 1; i < argc; ++i) {
    char slot[32] = {};
    fakes::FakePciDevice device;
    if (std::sscanf(argv[i], "%31[^,],%x,%x,%x,%x,%x", slot, &device.vendor, &device.device,
                    &device.subsystem_vendor, &device.subsystem_device, &device.revision) != 6) {
      std::fprintf(stderr, "fake_pci_devices: not a device: %s\n", argv[i]);
      return 2;
    }
    device.slot = slot;
    tree.Add(device);
  }
  std::printf("planted\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
