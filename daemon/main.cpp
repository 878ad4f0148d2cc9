#include <chrono>
#include <string_view>
#include <thread>

#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"
#include "daemon/app/app.h"
#include "daemon/report/client.h"
#include "daemon/report/crash_guard.h"
#include "daemon/settings.h"
#include "daemon/version.h"
#include "daemon/web/server.h"

namespace log = tolvane::log;

namespace {

constexpr auto kPassInterval = std::chrono::seconds(5);
constexpr auto kBindWait = std::chrono::seconds(10);
constexpr std::string_view kWebUi = "Web UI: http://localhost:8080";

[[noreturn]] void Run(tolvane::Settings settings) {
  auto created = app::NewApp(std::move(settings));
  if (!created)
    log::Fatalf("failed to create app: {}", tolvane::LogText(created.error().Message()));
  app::App& app = **created;

  // A port that cannot be bound leaves the daemon running without its local
  // interface. It says so: whatever answers on that port instead would get
  // what the user types into the web interface.
  web::Server server(app.mux);
  std::thread([&server] {
    if (auto served = server.ListenAndServe(); !served) {
      log::Printf("{} is not available: {}", kWebUi, served.error().Message());
    }
  }).detach();
  if (server.WaitReady(kBindWait)) log::Print(kWebUi);

  while (true) {
    if (auto stepped = app.Step(); !stepped) {
      log::Printf("failed to step: {}", tolvane::LogText(stepped.error().Message()));
      report::CaptureError(stepped.error());
    }
    std::this_thread::sleep_for(kPassInterval);
  }
}

}  // namespace

int main() {
  tolvane::Settings settings = tolvane::LoadSettings();
  net::SetExtraCaFile(settings.extra_ca_file);
  report::Options options;
  options.dsn = settings.error_reporting_dsn;
  options.release = std::string(tolvane::Version);
  options.attach_stacktrace = true;
  if (auto started = report::Init(options); !started) {
    log::Printf("failed to initialize error reporting: {}", started.error().Message());
  }
  report::RunGuarded([&] { Run(std::move(settings)); });
  return 0;
}
