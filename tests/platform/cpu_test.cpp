// The processor identification of the machine the tests run on, checked
// against what the system itself says of the processor: /proc/cpuinfo on
// Linux, the processor's registry key on Windows (under Wine: filled from
// the same instruction).
#include "platform/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#endif

namespace platform {
namespace {

std::string Trimmed(std::string text) {
  text = text.substr(0, text.find('\0'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

struct SystemSays {
  std::optional<std::string> vendor;
};

#ifdef _WIN32
std::optional<std::string> ProcessorValue(const char* name) {
  char value[256] = {};
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", name,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return Trimmed(value);
}

SystemSays System() { return {ProcessorValue("VendorIdentifier")}; }
#else
SystemSays System() {
  SystemSays says;
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line) && !says.vendor;) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trimmed(line.substr(0, colon));
    if (key == "vendor_id") says.vendor = Trimmed(line.substr(colon + 1));
  }
  return says;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// The vendor's three registers go together in their order (EBX, EDX, ECX)
// to give the text the system shows. (The brand is not compared: a
// system may show a name of its own, as Linux does for some virtual
// processors.)
TEST(CpuIdentityTest, VendorIsTheOneTheSystemShowsAndTheBrandIsWhole) {
  CpuIdentity identity = ReadCpuIdentity();
  ASSERT_EQ(identity.vendor.size(), 12u);
  SystemSays says = System();
  if (says.vendor) {
    EXPECT_EQ(identity.vendor, *says.vendor);
  }
  if (identity.brand) {
    EXPECT_EQ(identity.brand->size(), 48u);
    EXPECT_FALSE(Trimmed(*identity.brand).empty());
  }
}
#endif

}  // namespace
}  // namespace platform
