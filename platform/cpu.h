#pragma once

#include <optional>
#include <string>

namespace platform {

// What the processor identification instruction tells of the processor.
struct CpuIdentity {
  // The 12-character vendor text ("GenuineIntel", "AuthenticAMD", ...);
  // empty where the processor has no such instruction.
  std::string vendor;
  // The 48 bytes of the brand leaves, as the processor gives them (padded
  // with NULs or blanks); none when it offers no brand leaves.
  std::optional<std::string> brand;
};

CpuIdentity ReadCpuIdentity();

}  // namespace platform
