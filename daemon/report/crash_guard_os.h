#pragma once

// What RunGuarded (crash_guard.cpp, the same on every system) asks of the
// system's own crash handling (crash_guard_linux.cpp: fatal signals;
// crash_guard_windows.cpp: unhandled structured exceptions).

#include <chrono>
#include <string>

namespace report::crash_os {

// Catches the crashes of every thread from now on until Disarm. A crash
// is reported (ReportCrash) within `flush_timeout` and then goes on as it
// would have without the guard.
void Arm(std::chrono::milliseconds flush_timeout);
void Disarm();

// Sends the crash report: a fatal event named `type` with `value`, and
// the crashed thread's stack at `frames`; waits up to `flush_timeout` for
// its delivery. Called outside any signal or exception context, by a
// thread that is free to allocate and send.
void ReportCrash(const std::string& type, const std::string& value, void* const* frames,
                 int frame_count, std::chrono::milliseconds flush_timeout);

}  // namespace report::crash_os
