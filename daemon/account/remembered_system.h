#pragma once

#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "platform/system_info.h"

namespace account {

// How long the machine's identity read from the system is kept before it
// is read again.
inline constexpr int64_t kIdentityRereadMillis = 3600 * 1000;

// The system's answers as the daemon uses them: asking for the machine's
// identity may start a shell (on Windows PowerShell, a large part of a
// second of processor time for each of its four questions), and the
// identity does not change while the machine runs.
//  - The firmware texts and the network adapters are read at the first
//    question and again once they are kIdentityRereadMillis old. A later read that
//    fails keeps the last answer, with one log line, and is tried again
//    after the same time; only a failure before any answer fails.
//  - The culture is read once; a failure is tried again a minute later at
//    the soonest, and fails the questions until then.
//  - The host name is asked each time (no shell: the user may rename the
//    machine, and the name is sent in every pass).
// `clock` gives "now" for each question. Safe to use from any thread.
std::shared_ptr<const platform::SystemInfo> RememberedSystemInfo(
    std::shared_ptr<const platform::SystemInfo> system, tolvane::Clock clock);

}  // namespace account
