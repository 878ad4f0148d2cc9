#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace platform {

// The decoding of device properties as the Windows device installation
// functions hand them out: a type code and a raw buffer. Kept apart from the
// calls themselves so that it is the same code, and tested, everywhere.

// Property type codes.
inline constexpr uint32_t kPropertyTypeUint32 = 7;
inline constexpr uint32_t kPropertyTypeFileTime = 16;
inline constexpr uint32_t kPropertyTypeString = 18;
inline constexpr uint32_t kPropertyTypeStringList = 0x2012;

// The OS's error code for a buffer too small for the property.
inline constexpr int64_t kErrorInsufficientBuffer = 122;

// 100-nanosecond intervals since 1601-01-01, as the OS counts them.
struct FileTime {
  uint32_t low = 0;
  uint32_t high = 0;
  bool operator==(const FileTime&) const = default;
};

using DevicePropertyValue = std::variant<uint32_t, FileTime, std::string, std::vector<std::string>>;

// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::span<const char16_t> units);

// The entries of a list of NUL-terminated texts: every NUL ends an entry,
// empty entries are skipped, and a NUL directly followed by another ends the
// list once its own entry is taken.
std::vector<std::string> UTF16ToStrings(std::span<const char16_t> units);

// The value in `buffer` for the property type `type`; any other type fails
// with "unimplemented property type".
tolvane::Result<DevicePropertyValue> DecodeDeviceProperty(uint32_t type,
                                                          std::span<const uint8_t> buffer);

// One call of the OS that reads a property into `buffer`: it sets `type`,
// and `required_size` to the size the property needs. Its failure carries
// the OS error code.
using DevicePropertyCall = std::function<tolvane::Status(std::span<uint8_t> buffer, uint32_t& type,
                                                         uint32_t& required_size)>;

// Reads and decodes one property: starts with a buffer of 256 bytes and
// asks again with the size the OS names for as long as it answers that the
// buffer is too small. Any other failure is returned unchanged.
tolvane::Result<DevicePropertyValue> ReadDeviceProperty(const DevicePropertyCall& call);

// The name of the kind a property value holds, for messages.
template <class T>
constexpr const char* PropertyKindName();
template <>
constexpr const char* PropertyKindName<uint32_t>() {
  return "uint32";
}
template <>
constexpr const char* PropertyKindName<FileTime>() {
  return "FileTime";
}
template <>
constexpr const char* PropertyKindName<std::string>() {
  return "string";
}
template <>
constexpr const char* PropertyKindName<std::vector<std::string>>() {
  return "[]string";
}

std::string PropertyKindName(const DevicePropertyValue& value);

// ReadDeviceProperty, of the kind T only: another kind fails with
// "unexpected value type, expected <T> but got <kind>".
template <class T>
tolvane::Result<T> GetDeviceProperty(const DevicePropertyCall& call) {
  auto value = ReadDeviceProperty(call);
  if (!value) return std::unexpected(value.error());
  if (T* held = std::get_if<T>(&*value)) return std::move(*held);
  return tolvane::Fail(std::string("unexpected value type, expected ") + PropertyKindName<T>() +
                       " but got " + PropertyKindName(*value));
}

}  // namespace platform
