#pragma once

#include <optional>
#include <string>

namespace fakes {

// A few entries in the format of the PCI ID database, the one the fake
// trees name their cards from.
const char* FakePciIds();

// "<vendor name> <device name>" from FakePciIds(), as the Linux
// enumeration names a card no driver names; none for a card it does not
// know.
std::optional<std::string> FakePciIdsName(unsigned vendor, unsigned device);

}  // namespace fakes
