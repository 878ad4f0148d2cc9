// Crash handling on Windows. A crash there is a structured exception on the
// thread that crashed, not a signal that the process may deliver to any
// thread, so no thread needs to keep anything away.
#include "daemon/report/crash_guard.h"

namespace report {

void BlockFatalSignals() {}

}  // namespace report
