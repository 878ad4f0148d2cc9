#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A write to a pipe or socket whose reader has gone fails with an error
// instead of ending the process (on Linux: SIGPIPE is ignored). Called
// first thing in main. Child programs start with the default again.
void IgnoreBrokenPipes();

// Holds the requests to stop (Ctrl-C, a service manager's terminate, the
// closing of the terminal: on Linux SIGINT, SIGTERM and SIGHUP) back from every thread, so that only
// WaitForStopRequest takes them. Called before any thread starts, since
// threads inherit it; child programs start without it.
void HoldStopRequests();

// Waits up to `timeout` for a stop request held back by HoldStopRequests
// and names it ("SIGTERM"); none when the time ran out.
std::optional<std::string> WaitForStopRequest(std::chrono::milliseconds timeout);

// How long the system lets the process live after the stop request `name`,
// where it ends the process then whatever it is doing (on Windows: the
// console window closed, the user's session or the system ending); none
// where it waits for the process.
std::optional<std::chrono::milliseconds> SystemEndsProcessAfter(std::string_view name);

}  // namespace platform
