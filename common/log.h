#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

// Writes one line to standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local
// time. Thread-safe, and never waits for a reader of the stream: a line that
// standard error cannot take at once (a pipe nobody reads, a terminal that
// holds its output, a reader that has gone) is dropped and counted, and the
// next line that can be written is preceded by one that says how many were
// dropped. The log is never a reason for the daemon to stop or stall.
void Print(std::string_view message);

// Called once at the daemon's start: on Windows the console's QuickEdit
// mode is turned off while the daemon runs and restored when it exits,
// since with QuickEdit a click into the console window holds everything
// written to it. Nothing on Linux.
void KeepConsoleFlowing();

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture log lines (without the time prefix) through this hook; an
// empty function restores standard error.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace tolvane::log
