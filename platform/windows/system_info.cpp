// The machine's identity is not asked of the system on Windows yet: every
// question fails with the system's "not implemented" error.
#include "platform/system_info.h"

#include "platform/windows/not_yet.h"

namespace platform {
namespace {

using windows::NotYet;

class NotYetSystemInfo : public SystemInfo {
 public:
  tolvane::Result<SystemTexts> Texts() const override {
    return tolvane::Fail(NotYet("SystemInfo::Texts"));
  }
  tolvane::Result<std::vector<NetworkAdapter>> PhysicalNetworkAdapters() const override {
    return tolvane::Fail(NotYet("SystemInfo::PhysicalNetworkAdapters"));
  }
  tolvane::Result<std::string> HostName() const override {
    return tolvane::Fail(NotYet("SystemInfo::HostName"));
  }
  tolvane::Result<std::string> Culture() const override {
    return tolvane::Fail(NotYet("SystemInfo::Culture"));
  }
};

}  // namespace

std::shared_ptr<SystemInfo> NewSystemInfo(std::string, EnvLookup) {
  return std::make_shared<NotYetSystemInfo>();
}

}  // namespace platform
