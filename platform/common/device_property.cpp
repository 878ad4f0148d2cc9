/*
 * Reads a device property through a call the caller supplies and turns its raw bytes into a typed
 * value. ReadDeviceProperty obtains the bytes and their type, DecodeDeviceProperty picks the
 * conversion by that type, and texts pass from bytes to UTF-16 units to UTF-8. Numbers and units
 * are put together by shifts, so the host's byte order does not matter.
 */
#include "platform/device_property.h"

namespace platform {
namespace {

// Expects a code point of at most 0x10FFFF, which the surrogate arithmetic in UTF16ToUTF8 cannot
// exceed. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The buffer's bytes as little-endian UTF-16 units; an odd last byte is
// not a unit.
std::vector<char16_t> Units(std::span<const uint8_t> buffer) {
  std::vector<char16_t> units(buffer.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
  }
  return units;
}

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// because one promoted to int could run into the sign bit at 24.
uint32_t LittleEndian32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::string UTF16ToUTF8(std::span<const char16_t> units) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
      // then keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    AppendUTF8(out, c);
  }
  return out;
}

std::vector<std::string> UTF16ToStrings(std::span<const char16_t> units) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] != 0) continue;
    if (i > start) out.push_back(UTF16ToUTF8(units.subspan(start, i - start)));
    // A second zero right after a terminator ends the list, and whatever stands behind it is
    // ignored: a, 0, b, 0, 0 gives "a" and "b".
    if (i + 1 < units.size() && units[i + 1] == 0) return out;
    start = i + 1;
  }
  return out;
}

tolvane::Result<DevicePropertyValue> DecodeDeviceProperty(uint32_t type,
                                                          std::span<const uint8_t> buffer) {
  auto too_short = [&](size_t need) -> std::unexpected<tolvane::Error> {
    return tolvane::Fail("property of type " + std::to_string(type) + " needs " +
                         std::to_string(need) + " bytes, got " + std::to_string(buffer.size()));
  };
  switch (type) {
    case kPropertyTypeUint32:
      if (buffer.size() < 4) return too_short(4);
      return DevicePropertyValue(LittleEndian32(buffer));
    case kPropertyTypeFileTime:
      if (buffer.size() < 8) return too_short(8);
      return DevicePropertyValue(
          FileTime{LittleEndian32(buffer), LittleEndian32(buffer.subspan(4))});
    case kPropertyTypeString: {
      std::vector<char16_t> units = Units(buffer);
      size_t end = 0;
      while (end < units.size() && units[end] != 0) ++end;
      return DevicePropertyValue(UTF16ToUTF8(std::span(units).first(end)));
    }
    case kPropertyTypeStringList:
      return DevicePropertyValue(UTF16ToStrings(Units(buffer)));
    default:
      return tolvane::Fail("unimplemented property type");
  }
}

tolvane::Result<DevicePropertyValue> ReadDeviceProperty(const DevicePropertyCall& call) {
  uint32_t size = 256;
  for (;;) {
    std::vector<uint8_t> buffer(size, 0);
    uint32_t type = 0;
    tolvane::Status done = call(buffer, type, size);
    if (done) return DecodeDeviceProperty(type, buffer);
    // Only a buffer that is too small leads to another pass, which allocates as many bytes as size
    // holds by then; any other error goes to the caller.
    if (done.error().Code() != kErrorInsufficientBuffer) return std::unexpected(done.error());
  }
}

std::string PropertyKindName(const DevicePropertyValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        return PropertyKindName<std::remove_cvref_t<decltype(held)>>();
      },
      value);
}

}  // namespace platform
