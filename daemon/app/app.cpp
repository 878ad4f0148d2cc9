#include "daemon/app/app.h"

#include "common/log.h"
#include "daemon/account/currency.h"
#include "daemon/account/session.h"
#include "daemon/catalogue/seed.h"
#include "daemon/service/api.h"
#include "daemon/store/migrate/migrate.h"
#include "daemon/web/files.h"
#include "daemon/web/ui.h"
#include "platform/data_protection.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/working_folder.h"

namespace app {

using tolvane::Error;

App::App(std::shared_ptr<store::sql::Database> database, store::Client data_client,
         tolvane::Settings daemon_settings, int64_t started_at)
    : db(std::move(database)),
      client(std::move(data_client)),
      startedAt(started_at),
      settings(std::move(daemon_settings)),
      detection(hardware::DetectionFromSettings(settings)),
      system(platform::NewSystemInfo(settings.system_root)) {}

Status App::InitDB() {
  using Seed = Status (*)(const store::Client&);
  static constexpr std::pair<const char*, Seed> kSteps[] = {
      {"failed to update coins", catalogue::UpdateCoins},
      {"failed to update algorithms", catalogue::UpdateAlgorithms},
      {"failed to update coin algorithms", catalogue::UpdateCoinAlgorithms},
      {"failed to update algorithm combinations", catalogue::UpdateAlgorithmCombinations},
      {"failed to update device types", catalogue::UpdateDeviceTypes},
      {"failed to update vendors", catalogue::UpdateVendors},
      {"failed to update buses", catalogue::UpdateBuses},
      {"failed to update device families", catalogue::UpdateDeviceFamilies},
      {"failed to update currencies", account::UpdateCurrencies},
  };
  for (const auto& [context, seed] : kSteps) {
    if (Status s = seed(client); !s) return tolvane::Fail(Error::Wrap(context, s.error()));
  }
  return {};
}

Status App::LoadUserSession() { return account::LoadUserSession(client, session); }

Result<std::unique_ptr<App>> NewApp(tolvane::Settings settings) {
  if (Status s = platform::EnterWorkingFolder(); !s) return std::unexpected(s.error());

  auto db = store::sql::Database::Open("tolvaned.db");
  if (!db) tolvane::log::Fatalf("failed opening connection to sqlite: {}", db.error().Message());
  // The login token is sealed under a key kept beside the database.
  auto sealer = platform::NewKeyFileProtection("tolvaned.key");
  store::Client client = store::NewClient({store::Driver(*db, sealer)});

  if (Status s = store::migrate::UpEmbedded(**db); !s) {
    return tolvane::Fail(Error::Wrap("failed to run migrations", s.error()));
  }

  service::Configure(service::OptionsFrom(settings));
  auto app = std::make_unique<App>(*db, std::move(client), std::move(settings), NowMillis());
  if (Status s = app->InitDB(); !s) {
    return tolvane::Fail(Error::Wrap("failed to initialize database", s.error()));
  }
  // The web interface's files answer every request that no route takes.
  if (auto ui = web::FileServer(webui::Files(), "dist")) {
    (void)app->mux.Handle("/*", *std::move(ui));
  }
  if (Status s = platform::KillChildrenOnClose(); !s) {
    return tolvane::Fail(Error::Wrap("failed to set up kill children on close", s.error()));
  }
  if (Status s = platform::StayAwake(); !s) {
    return tolvane::Fail(Error::Wrap("failed to set up stay awake", s.error()));
  }
  return app;
}

}  // namespace app
