#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

// Writes one line to standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local
// time. Thread-safe. A line that cannot be written is dropped: the log is
// never a reason for the daemon to stop.
void Print(std::string_view message);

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
