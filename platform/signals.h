#pragma once

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace platform
