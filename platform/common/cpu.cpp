/*
 * Reads the processor's vendor and brand texts with the CPUID instruction; built for anything but
 * x86, it returns the identity as default-constructed.
 */
#include "platform/cpu.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

CpuIdentity ReadCpuIdentity() {
  CpuIdentity identity;
#if defined(__x86_64__) || defined(__i386__)
  unsigned regs[4] = {};
  if (__get_cpuid(0, &regs[0], &regs[1], &regs[2], &regs[3]) == 0) return identity;
  char vendor[12];
  // The vendor text is spread over EBX, EDX, ECX in that order.
  std::memcpy(vendor, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[3], 4);
  std::memcpy(vendor + 8, &regs[2], 4);
  identity.vendor.assign(vendor, sizeof vendor);

  // The brand takes leaves 0x80000002 to 0x80000004, 16 bytes each, hence 48; without them the
  // brand keeps its default.
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
    std::string brand(48, '\0');
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
      std::memcpy(brand.data() + 16 * leaf, regs, 16);
    }
    identity.brand = std::move(brand);
  }
#endif
  return identity;
}

}  // namespace platform
