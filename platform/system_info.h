#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/environment.h"

namespace platform {

// What the firmware tells about the machine and its main board. A text the
// system does not give (or does not let this user read) is absent.
struct SystemTexts {
  // The computer system.
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> family;
  // The computer system product.
  std::optional<std::string> version;
  std::optional<std::string> serial_number;
  std::optional<std::string> uuid;
  // The base board.
  std::optional<std::string> board_manufacturer;
  std::optional<std::string> board_product;
  std::optional<std::string> board_version;
  std::optional<std::string> board_serial_number;
};

// One physical network adapter on the PCI bus.
struct NetworkAdapter {
  // The system's name of the adapter ("enp3s0").
  std::string name;
  // The adapter's burnt-in hardware address as hexadecimal digits without
  // separators ("0011AABBCCDD"), or, where the system does not give that,
  // its current address in the same form; empty when neither is known. It
  // is handed on as the system wrote it, so it may be malformed.
  std::string permanent_address;
};

// The machine's identity as the operating system describes it.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  virtual tolvane::Result<SystemTexts> Texts() const = 0;
  // The physical PCI network adapters, in the system's order.
  virtual tolvane::Result<std::vector<NetworkAdapter>> PhysicalNetworkAdapters() const = 0;
  virtual tolvane::Result<std::string> HostName() const = 0;
  // The user's culture name ("en-US"); empty for the neutral culture.
  virtual tolvane::Result<std::string> Culture() const = 0;
};

// Asks the running system. Every file is read below `root` ("/" on a real
// machine; a fixture tree in tests): the firmware texts from
// sys/class/dmi/id, the adapters from sys/class/net, the host name from
// proc/sys/kernel/hostname. The culture comes from LC_ALL, else LANG, of
// `env`.
std::shared_ptr<SystemInfo> NewSystemInfo(std::string root = "/", EnvLookup env = Getenv);

}  // namespace platform
