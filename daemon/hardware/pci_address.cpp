/*
 * Converts PCI addresses between text and one packed integer, with the function in the low 3 bits,
 * the device in the next 5 and the bus above them. The miner parser hands dotted text to
 * ParsePCIAddress and reads the dotless form itself, as decimal.
 */
#include "daemon/hardware/pci_address.h"

#include <fmt/core.h>

#include <vector>

#include "common/text.h"

namespace hardware {
namespace {

// Empty pieces are kept, so the result has at least one element: "1:" gives "1" and "". The pieces
// are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace

std::string FormatPCIAddress(int64_t address) {
  // 0x0AFF splits into bus 0x0A, device 0x1F and function 7, giving "0a:1f.7".
  return FormatPCIAddressBDF((address >> 8) & 0xFF, (address >> 3) & 0x1F, address & 7);
}

std::string FormatPCIAddressBDF(int64_t bus, int64_t device, int64_t function) {
  return fmt::format("{:02x}:{:02x}.{:x}", bus, device, function);
}

tolvane::Result<int64_t> ParseHexInt(std::string_view text) {
  return tolvane::ParseInt(text, 16);
}

tolvane::Result<int64_t> ParsePCIAddress(std::string_view text) {
  // A domain brings a second colon, so "0000:01:00.0" has three pieces and is refused.
  std::vector<std::string_view> parts = Split(text, ':');
  if (parts.size() != 2) return tolvane::Fail(fmt::format("invalid PCI address: {}", text));
  std::vector<std::string_view> slot = Split(parts[1], '.');
  if (slot.size() > 2) return tolvane::Fail(fmt::format("invalid PCI address: {}", text));

  auto bus = ParseHexInt(parts[0]);
  if (!bus) return bus;
  auto device = ParseHexInt(slot[0]);
  if (!device) return device;
  int64_t function = 0;
  if (slot.size() == 2) {
    auto parsed = ParseHexInt(slot[1]);
    if (!parsed) return parsed;
    function = *parsed;
  }
  // Shifts bind tighter than |, so "01:02.1" gives 256 | 16 | 1 = 273.
  return *bus << 8 | *device << 3 | function;
}

tolvane::Result<int64_t> ParseMinerPCIAddress(std::string_view text) {
  if (text.find('.') != std::string_view::npos) return ParsePCIAddress(text);
  std::vector<std::string_view> parts = Split(text, ':');
  auto invalid = [&] { return tolvane::Fail(fmt::format("invalid PCI address: {}", text)); };
  if (parts.size() != 2) return invalid();
  auto bus = tolvane::ParseInt(parts[0], 10);
  auto device = tolvane::ParseInt(parts[1], 10);
  if (!bus || !device || *bus < 0 || *bus > 0xFF || *device < 0 || *device > 0x1F) {
    return invalid();
  }
  // "19:0" gives 19 << 8 = 4864, which FormatPCIAddress writes as "13:00.0".
  return *bus << 8 | *device << 3;
}

}  // namespace hardware
