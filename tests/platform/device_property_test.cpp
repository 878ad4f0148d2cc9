// Decoding of device properties as the Windows device functions give them.
#include "platform/device_property.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

using ::testing::ElementsAre;

// Little-endian UTF-16 bytes of `units`.
std::vector<uint8_t> Bytes(const std::u16string& units) {
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

TEST(DevicePropertyTest, MultiStringsEndAtADoubleNul) {
  struct Case {
    std::u16string units;
    std::vector<std::string> texts;
  };
  using namespace std::string_literals;
  for (const Case& c : std::vector<Case>{
           {u"PCI\\VEN_10DE\0PCI\\CC_0300\0\0"s, {"PCI\\VEN_10DE", "PCI\\CC_0300"}},
           {u"a\0\0b\0\0"s, {"a"}},       // nothing after the double NUL
           {u"\0a\0b\0\0"s, {"a", "b"}},  // a leading empty entry is skipped
           {u"a\0b"s, {"a"}},             // an entry without its NUL is not taken
           {u"solo\0"s, {"solo"}},
           {u""s, {}},
           {u"caf\u00e9\0\U0001F600\0\0"s, {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}},
       }) {
    std::vector<char16_t> units(c.units.begin(), c.units.end());
    EXPECT_EQ(UTF16ToStrings(units), c.texts);
  }
}

TEST(DevicePropertyTest, DecodesByType) {
  std::vector<uint8_t> number = {0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::get<uint32_t>(*DecodeDeviceProperty(kPropertyTypeUint32, number)), 0x00020001u);
  EXPECT_EQ(std::get<FileTime>(*DecodeDeviceProperty(kPropertyTypeFileTime, number)),
            (FileTime{0x00020001u, 0xFFFFFFFFu}));

  using namespace std::string_literals;
  std::vector<uint8_t> name = Bytes(u"NVIDIA GeForce RTX 3060\0junk"s);
  name.resize(256, 0);
  EXPECT_EQ(std::get<std::string>(*DecodeDeviceProperty(kPropertyTypeString, name)),
            "NVIDIA GeForce RTX 3060");
  std::vector<uint8_t> ids = Bytes(u"PCI\\VEN_1002&DEV_73BF\0PCI\\VEN_1002\0\0"s);
  ids.resize(256, 0);
  EXPECT_THAT(
      std::get<std::vector<std::string>>(*DecodeDeviceProperty(kPropertyTypeStringList, ids)),
      ElementsAre("PCI\\VEN_1002&DEV_73BF", "PCI\\VEN_1002"));

  auto unknown = DecodeDeviceProperty(0x11, number);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unimplemented property type");
  EXPECT_FALSE(DecodeDeviceProperty(kPropertyTypeUint32, std::vector<uint8_t>{1, 2}));
}

// The OS answers "too small" with the size it needs; the read asks again
// with that size for as long as it takes.
TEST(DevicePropertyTest, RetriesWithTheSizeTheOsNames) {
  using namespace std::string_literals;
  std::vector<uint8_t> long_list = Bytes(std::u16string(300, u'x') + u"\0y\0\0"s);
  std::vector<uint32_t> sizes_asked;
  int shrug = 1;  // one extra "too small" at the right size, as a racing OS may give
  auto call = [&](std::span<uint8_t> buffer, uint32_t& type,
                  uint32_t& required) -> tolvane::Status {
    sizes_asked.push_back(static_cast<uint32_t>(buffer.size()));
    required = static_cast<uint32_t>(long_list.size());
    if (buffer.size() < long_list.size() || shrug-- > 0) {
      return tolvane::Fail(tolvane::Error("The data area passed to a system call is too small.")
                               .WithCode(kErrorInsufficientBuffer));
    }
    std::memcpy(buffer.data(), long_list.data(), long_list.size());
    type = kPropertyTypeStringList;
    return {};
  };
  auto list = GetDeviceProperty<std::vector<std::string>>(call);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, ElementsAre(std::string(300, 'x'), "y"));
  EXPECT_THAT(sizes_asked, ElementsAre(256u, 608u, 608u));

  // Another failure ends the read with the OS's error; another kind fails.
  auto denied = ReadDeviceProperty([](std::span<uint8_t>, uint32_t&, uint32_t&) -> tolvane::Status {
    return tolvane::Fail(tolvane::Error("Access is denied.").WithCode(5));
  });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "Access is denied.");
  EXPECT_EQ(denied.error().Code(), 5);
  auto wrong_kind = GetDeviceProperty<uint32_t>(call);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().Message(),
            "unexpected value type, expected uint32 but got []string");
}

}  // namespace
}  // namespace platform
