#include "platform/power.h"

#include <windows.h>

#include "platform/os_error.h"

namespace platform {

// The request belongs to the calling thread and lasts until the process
// ends; the daemon asks from its main thread, which runs for its whole life.
tolvane::Status StayAwake() {
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    return tolvane::Fail(OsError("SetThreadExecutionState", static_cast<int>(GetLastError())));
  }
  return {};
}

// Windows has no sleep manager to be absent: the system itself takes the
// request.
bool IsSleepManagerAbsent(std::string_view) { return false; }

}  // namespace platform
