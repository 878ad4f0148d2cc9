/*
 * Turns the OS's raw display device records into devices with a packed PCI address and numeric
 * ids. The hardware id strings of a record are split into keys and hexadecimal values, merged into
 * one map and read from there into the fields. An error in a single id is passed up unchanged and
 * fails the whole list.
 */
#include "daemon/hardware/os_devices.h"

#include "daemon/hardware/pci_address.h"

namespace hardware {

tolvane::Result<std::map<std::string, int64_t, std::less<>>> ParsePCIHardwareID(
    std::string_view id) {
  constexpr std::string_view kPrefix = "PCI\\";
  if (!id.starts_with(kPrefix)) return tolvane::Fail("not a PCI hardware ID: " + std::string(id));
  std::map<std::string, int64_t, std::less<>> values;
  std::string_view rest = id.substr(kPrefix.size());
  for (;;) {
    size_t end = rest.find('&');
    std::string_view part = rest.substr(0, end);
    size_t underscore = part.find('_');
    // A part needs exactly one underscore: "VEN_10DE" gives VEN the value 0x10DE, while "VEN" and
    // "A_B_C" fail.
    if (underscore == std::string_view::npos ||
        part.find('_', underscore + 1) != std::string_view::npos) {
      return tolvane::Fail("invalid PCI hardware ID part: " + std::string(part));
    }
    auto value = ParseHexInt(part.substr(underscore + 1));
    if (!value) return std::unexpected(value.error());
    values.insert_or_assign(std::string(part.substr(0, underscore)), *value);
    // The last part has no '&' behind it. This must be tested before the step below, where npos +
    // 1 would wrap to 0 and the loop would read the same part forever.
    if (end == std::string_view::npos) return values;
    rest.remove_prefix(end + 1);
  }
}

tolvane::Result<SetupAPIDevice> FromDisplayDevice(const platform::DisplayDevice& raw) {
  std::map<std::string, int64_t, std::less<>> merged;
  for (const std::string& id : raw.hardware_ids) {
    auto values = ParsePCIHardwareID(id);
    if (!values) return std::unexpected(values.error());
    for (auto& [key, value] : *values) merged.insert_or_assign(key, value);
  }
  auto get = [&](std::string_view key) -> int64_t {
    auto it = merged.find(key);
    return it == merged.end() ? 0 : it->second;
  };
  SetupAPIDevice device;
  // The raw address holds the device number above bit 15 and the function below: bus 1 with
  // address 0x00020001 gives 256 + 16 + 1 = 273, which is "01:02.1".
  device.PCIAddress =
      int64_t{raw.bus} * 256 + int64_t{raw.address >> 16} * 8 + int64_t{raw.address & 0xFFFF};
  device.Name = raw.name;
  device.PciVendorID = get("VEN");
  device.PciDeviceID = get("DEV");
  // SUBSYS is written as the subsystem id followed by its vendor's id.
  device.PciSubsystemID = (get("SUBSYS") >> 16) & 0xFFFF;
  // For SUBSYS_146B10DE the subsystem id is 0x146B and its vendor 0x10DE.
  device.PciSubsystemVendorID = get("SUBSYS") & 0xFFFF;
  device.PciRevisionID = get("REV");
  device.PciClassCode = get("CC");
  return device;
}

tolvane::Result<std::vector<SetupAPIDevice>> SetupAPIGraphicsCards(
    const platform::DisplayEnumeration& enumeration) {
  auto raw = platform::EnumerateDisplayDevices(enumeration);
  if (!raw) return std::unexpected(raw.error());
  std::vector<SetupAPIDevice> devices;
  for (const platform::DisplayDevice& one : *raw) {
    auto device = FromDisplayDevice(one);
    if (!device) return std::unexpected(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

}  // namespace hardware
