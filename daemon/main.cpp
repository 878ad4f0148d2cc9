#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"
#include "daemon/app/app.h"
#include "daemon/report/client.h"
#include "daemon/report/crash_guard.h"
#include "daemon/settings.h"
#include "daemon/version.h"
#include "daemon/web/server.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "platform/signals.h"

// Not `log`: the C library's function of that name is in the global namespace.
namespace logging = tolvane::log;

namespace {

constexpr auto kPassInterval = std::chrono::seconds(5);
constexpr auto kBindWait = std::chrono::seconds(10);
// A pass waits for the service up to its time-outs; a stop that has not
// come through in this long ends the process without the orderly part.
constexpr auto kStopLimit = std::chrono::seconds(20);
// Before the system ends the process on its own: the miners are ended by
// the daemon then, and the line that says so is written.
constexpr auto kEndingMargin = std::chrono::seconds(1);
constexpr std::string_view kWebUi = "Web UI: http://localhost:8080";
constexpr std::string_view kWebUiIpv4 = "Web UI: http://127.0.0.1:8080";
constexpr std::string_view kUsage =
    "usage: tolvaned [--version] (no other arguments; it works in the folder it is "
    "started in, and Ctrl-C stops it)\n";

// The first stop request (Ctrl-C, SIGTERM) ends the loop after its pass; a
// stop that has not come through in kStopLimit ends the process at once,
// and sooner where the system would end it sooner (a closed console window,
// the end of the session on Windows): the miners are then ended by the
// daemon, not left to whatever the system does.
class StopRequests {
 public:
  StopRequests() {
    std::thread([this] {
      std::optional<std::string> first;
      while (!first) first = platform::WaitForStopRequest(std::chrono::hours(24));
      // The request and its deadline hold before anything is logged: the
      // log never delays the stop.
      auto until = Deadline(*first);
      {
        // Under the lock: once it is released this thread touches nothing
        // of the object, which the main task may then end.
        std::lock_guard lock(mutex_);
        requested_ = true;
        changed_.notify_all();
      }
      logging::Printf("received {}: stopping the miners and the daemon", *first);
      // Further requests change nothing but the deadline: a terminal's
      // Ctrl-C reaches a script and the daemon it started together, and the
      // script then asks again; a logoff may follow a Ctrl-C.
      for (auto now = std::chrono::steady_clock::now(); now < until;
           now = std::chrono::steady_clock::now()) {
        if (auto next = platform::WaitForStopRequest(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - now))) {
          until = std::min(until, Deadline(*next));
        }
      }
      // _Exit skips the exit handlers: the miners' process groups are
      // ended here instead, before the line that says so.
      platform::KillChildren();
      logging::Print("the daemon did not stop in time: exiting now");
      std::_Exit(1);
    }).detach();
  }

  // When the stop after `request` must have come through.
  static std::chrono::steady_clock::time_point Deadline(const std::string& request) {
    std::chrono::milliseconds limit = kStopLimit;
    if (auto ending = platform::SystemEndsProcessAfter(request)) {
      limit = std::min(limit, *ending - kEndingMargin);
    }
    return std::chrono::steady_clock::now() + limit;
  }

  // Sleeps `interval`, or less when a stop is requested meanwhile; true
  // once one has been.
  bool WaitFor(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, interval, [this] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

void Run(tolvane::Settings settings) {
  // Taken from the start: a long first migration can be stopped as well.
  StopRequests stop;
  auto created = app::NewApp(std::move(settings));
  if (!created)
    logging::Fatalf("failed to create app: {}", tolvane::LogText(created.error().Message()));
  app::App& app = **created;

  // A port that cannot be bound leaves the daemon running without its local
  // interface. It says so: whatever answers on that port instead would get
  // what the user types into the web interface.
  web::Server server(app.mux);
  std::thread serving([&server] {
    if (auto served = server.ListenAndServe(); !served) {
      logging::Printf("{} is not available: {}", kWebUi, served.error().Message());
    }
  });
  if (server.WaitReady(kBindWait)) {
    // Said as for a taken IPv4 port; the page is then named by the address
    // that is the daemon's, since a browser may try [::1] first for
    // "localhost" and reach whoever holds it.
    const std::vector<std::string> unserved = server.Unserved();
    for (const std::string& failure : unserved) {
      logging::Printf("{} is not available: {}", kWebUi, failure);
    }
    logging::Print(unserved.empty() ? kWebUi : kWebUiIpv4);
  }

  for (bool stopping = stop.WaitFor(std::chrono::milliseconds(0)); !stopping;
       stopping = stop.WaitFor(kPassInterval)) {
    if (auto stepped = app.Step(); !stepped) {
      logging::Printf("failed to step: {}", tolvane::LogText(stepped.error().Message()));
      report::CaptureError(stepped.error());
    }
  }

  // As a pause would: every miner is stopped and its row gets its exit.
  if (auto stopped = app.Stop(); !stopped) logging::Print(stopped.error().Message());
  server.Stop();
  serving.join();
  // Ends the websocket task and closes the store.
  created->reset();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a closed log pipe or a peer that went away must
  // not end the daemon.
  platform::IgnoreBrokenPipes();
  if (const auto arguments = platform::ProgramArguments(argc, argv); !arguments.empty()) {
    if (arguments.size() == 1 && arguments[0] == "--version") {
      std::printf("tolvaned %.*s\n", static_cast<int>(tolvane::Version.size()),
                  tolvane::Version.data());
      return 0;
    }
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  logging::KeepConsoleFlowing();
  // Before any thread starts, so that every thread leaves them to the stop.
  platform::HoldStopRequests();

  tolvane::Settings settings = tolvane::LoadSettings();
  net::SetExtraCaFile(settings.extra_ca_file);
  report::Options options;
  options.dsn = settings.error_reporting_dsn;
  options.release = std::string(tolvane::Version);
  options.attach_stacktrace = true;
  if (auto started = report::Init(options); !started) {
    logging::Printf("failed to initialize error reporting: {}", started.error().Message());
  }
  report::RunGuarded([&] { Run(std::move(settings)); });
  return 0;
}
