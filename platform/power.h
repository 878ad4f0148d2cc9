#pragma once

#include <string_view>

#include "common/error.h"

namespace platform {

// Asks the system not to sleep while the daemon runs; the request lasts
// until the process ends. On Linux it takes a "sleep" block lock from the
// login manager over the system bus. Where no sleep manager is reachable
// (no bus library, no system bus, no login manager on it) there is nothing
// to keep awake from, and the call succeeds. A sleep manager that refuses
// the request is an error. Calling it again keeps the first lock.
tolvane::Status StayAwake();

// Whether a bus error answer means that no sleep manager is there to ask,
// rather than a refusal.
bool IsSleepManagerAbsent(std::string_view bus_error_name);

}  // namespace platform
