// The display devices from the system's device installation functions are
// not read on Windows yet: the enumeration fails with the system's "not
// implemented" error, so detection finds no graphics card rather than a
// made-up one.
#include "platform/display_devices.h"

#include "platform/windows/not_yet.h"

namespace platform {

tolvane::Result<std::vector<DisplayDevice>> EnumerateDisplayDevices(const DisplayEnumeration&) {
  return tolvane::Fail(windows::NotYet("EnumerateDisplayDevices"));
}

}  // namespace platform
