#include "daemon/app/app.h"

#include <fmt/core.h>

#include <filesystem>

#include "common/log.h"
#include "daemon/account/currency.h"
#include "daemon/account/remembered_system.h"
#include "daemon/account/session.h"
#include "daemon/catalogue/seed.h"
#include "daemon/service/api.h"
#include "daemon/store/migrate/migrate.h"
#include "daemon/store/summary.h"
#include "daemon/web/api/routes.h"
#include "daemon/web/router.h"
#include "platform/data_protection.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"
#include "platform/power.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/working_folder.h"

namespace app {

using tolvane::Error;

App::App(std::shared_ptr<store::sql::Database> database, store::Client data_client,
         tolvane::Settings daemon_settings, int64_t started_at)
    : db(std::move(database)),
      client(std::move(data_client)),
      mux(web::Router().AsHandler()),
      startedAt(started_at),
      settings(std::move(daemon_settings)),
      detection(hardware::DetectionFromSettings(settings)),
      system(account::RememberedSystemInfo(platform::NewSystemInfo(settings.system_root),
                                           [this] { return clock(); })) {}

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

Status App::InitMux() { return web::api::InitMux(*this); }

namespace {

// Beside the database; whoever holds it owns the working folder.
constexpr char kLockFile[] = "tolvaned.lock";

// Two daemons on one database would each start miners for the same cards
// and take the other's processes for dead.
Result<platform::FileLock> LockWorkingFolder() {
  auto lock = platform::TryLockFile(kLockFile);
  if (lock) return lock;
  if (platform::IsLockHeld(lock.error())) {
    std::error_code ignored;
    std::string folder = platform::TextFromPath(std::filesystem::current_path(ignored));
    return tolvane::Fail(fmt::format("another daemon runs in {}", folder));
  }
  return tolvane::Fail(Error::Wrap("failed to lock the working folder", lock.error()));
}

// The database and its companions hold the account, wallets and balance:
// readable by the daemon's user only. SQLite gives the -wal and -shm files
// the database file's mode when it makes them.
Status KeepDatabasePrivate() {
  static constexpr std::pair<const char*, bool> kFiles[] = {
      {"tolvaned.db", true}, {"tolvaned.db-wal", false}, {"tolvaned.db-shm", false}};
  for (const auto& [name, create] : kFiles) {
    if (Status s = platform::KeepPrivate(name, create); !s) {
      return tolvane::Fail(Error::Wrap("failed to protect the database", s.error()));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<App>> NewApp(tolvane::Settings settings) {
  if (Status s = platform::EnterWorkingFolder(); !s) return std::unexpected(s.error());
  auto lock = LockWorkingFolder();
  if (!lock) return std::unexpected(lock.error());
  if (Status s = KeepDatabasePrivate(); !s) return std::unexpected(s.error());

  auto db = store::sql::Database::Open("tolvaned.db");
  if (!db) tolvane::log::Fatalf("failed opening connection to sqlite: {}", db.error().Message());
  // The login token is sealed: on Linux under a key kept beside the
  // database, on Windows by the system for the user.
  auto sealer = platform::NewDataProtection("tolvaned.key");
  store::Client client = store::NewClient({store::Driver(*db, sealer)});

  if (Status s = store::migrate::UpEmbedded(**db); !s) {
    return tolvane::Fail(Error::Wrap("failed to run migrations", s.error()));
  }
  // After a write they could not follow, the history summaries are rebuilt
  // before anything reads them; until then readers use the history itself.
  if (Status s = store::summary::Refresh(**db); !s) {
    return tolvane::Fail(Error::Wrap("failed to rebuild the history summaries", s.error()));
  }

  service::Configure(service::OptionsFrom(settings));
  auto app = std::make_unique<App>(*db, std::move(client), std::move(settings), NowMillis());
  app->folder_lock = std::move(*lock);
  if (Status s = app->InitDB(); !s) {
    return tolvane::Fail(Error::Wrap("failed to initialize database", s.error()));
  }
  // Without its routes the daemon runs on, answering every local request
  // with 404.
  (void)app->InitMux();
  // A daemon started inside a job that allows neither a job of its own nor
  // a child's breakaway (some launchers and remote tools start programs so)
  // cannot bind its miners to its life. It mines all the same: its own
  // stops end them; only a daemon killed from outside leaves them running.
  if (Status s = platform::KillChildrenOnClose(); !s) {
    tolvane::log::Printf("miners are not bound to the daemon's life: {}",
                         Error::Wrap("failed to set up kill children on close", s.error()).Message());
  }
  if (Status s = platform::StayAwake(); !s) {
    return tolvane::Fail(Error::Wrap("failed to set up stay awake", s.error()));
  }
  return app;
}

}  // namespace app
