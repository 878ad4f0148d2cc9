#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/hardware/detection.h"
#include "daemon/miners/catalogue.h"
#include "daemon/mining/desired.h"
#include "daemon/mining/hashrates.h"
#include "daemon/mining/pools.h"
#include "daemon/mining/processes.h"
#include "daemon/service/websocket.h"
#include "daemon/settings.h"
#include "daemon/store/client.h"
#include "daemon/update/update.h"
#include "daemon/web/http.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace app {

using tolvane::Result;
using tolvane::Status;

// The daemon's one application object, built by NewApp and kept for the
// life of the process.
//
// Sharing: session, computer, country, pause and the two update counters
// are read and written whole, atomically, from any task. mutex guards the
// storing of a reading against the web routes that read devices and the
// balance. db, client, mux, startedAt and mutex are fixed before any other
// task starts. osProcessMap, lastSentMonitoringAt and wsCtxCancel belong to
// the main task alone.
class App {
 public:
  App(std::shared_ptr<store::sql::Database> db, store::Client client, tolvane::Settings settings,
      int64_t started_at);

  std::shared_ptr<store::sql::Database> db;
  store::Client client;
  std::atomic<std::shared_ptr<const store::Session>> session;
  std::atomic<std::shared_ptr<const store::Computer>> computer;
  std::atomic<std::shared_ptr<const std::string>> country;
  // OS process id -> the owning handle of the miner process this daemon
  // started; dropping an entry lets the OS forget the ended process.
  std::unordered_map<int64_t, platform::Process> osProcessMap;
  // The local HTTP handler: an empty router until InitMux.
  web::Handler mux;
  const int64_t startedAt;
  std::optional<int64_t> lastSentMonitoringAt;
  std::mutex mutex;
  std::atomic<bool> pause{false};
  // Ends the websocket task; empty while none runs.
  std::function<void()> wsCtxCancel;
  // The session that the running websocket task serves.
  int64_t wsSessionID = 0;
  std::atomic<int64_t> updateBytesTotal{0};
  std::atomic<int64_t> updateBytesDownloaded{0};
  // Set while an update task runs; a second update request starts nothing.
  std::atomic<bool> updateRunning{false};
  // Why the last update failed, until the next one starts; null otherwise.
  // The progress route tells the page, which would wait for ever without it.
  std::atomic<std::shared_ptr<const std::string>> updateFailure;
  // How an update saves and starts the installer and ends the daemon;
  // tests replace it.
  update::Installer installer = update::Installer::System();
  const tolvane::Settings settings;
  // When each miner version may be installed again after a failed try.
  miners::InstallBackoff minerInstalls;
  // When each miner without a version may have its release listing asked
  // again after a failed fetch.
  miners::Backoff minerListings;
  // The pools asked for early while a device waits for one.
  mining::EarlyPoolRefresh earlyPools;
  // Why each device has nothing to run, as the log last said it.
  mining::IdleLog idleLog;
  // "Now" for every schedule and stamp of the pass.
  tolvane::Clock clock = tolvane::SystemMillis;
  // What the pass has said about each miner's answers.
  mining::MinerAnswerNotes minerAnswers;
  // Held for the daemon's life: one daemon per working folder.
  platform::FileLock folder_lock;
  // Where the pass finds the hardware (from the settings).
  hardware::Detection detection;
  // The machine's identity as the system tells it (below
  // settings.system_root), read again at most hourly and its culture once
  // (account::RememberedSystemInfo); tests may replace it before the first
  // pass.
  std::shared_ptr<const platform::SystemInfo> system;
  // The websocket task's intervals and random source, and the store's
  // answers for its state reply; tests replace them before the first pass.
  service::WebsocketOptions websocketOptions;
  service::StateSource websocketState = service::StoreStateSource(client);

  // Seeds the built-in catalogue; the first failure ends it.
  Status InitDB();
  // Stores the active session (or none) in `session`.
  Status LoadUserSession();
  // Builds the local router (the web interface and the JSON routes) into
  // `mux`; on failure `mux` stays as it was.
  Status InitMux();
  // One pass of the main loop.
  Status Step();
  // Before the daemon exits: stops every miner as a pause does and waits a
  // few seconds for their ends, so that their rows get exit code and time.
  // Belongs to the main task, like the pass.
  Status Stop();

  // Steps of the pass, each with its own failure texts.
  // The device readings of this moment; a failure is logged and reported
  // ("failed to get system device readings: ..."), and the pass goes on
  // with none.
  hardware::DeviceReadings ReadSystemDevices();
  // Stores the pass's reading of `computer` with its device readings and
  // the miners' hash rates, holding `mutex` throughout: "failed to create
  // reading: ...", "failed to update devices: ...", "failed to create
  // process-device readings: ...".
  Status StoreReading(const store::Computer& computer,
                      const hardware::DeviceReadings& device_readings,
                      const mining::ProcessDeviceReadings& process_device_readings = {});
  // The miner process life cycle over this daemon's process table.
  mining::ProcessControl MinerProcesses();

  // Ends the websocket task when it serves another session than `active`
  // (null: none is active), so that an account that logged out, or was
  // replaced by another login, can no longer reach the machine.
  void EndWebsocketOfOtherSession(const store::Session* active);
  // Starts the websocket task for this session and computer when none runs.
  void StartWebsocket(std::shared_ptr<const store::Session> session,
                      std::shared_ptr<const store::Computer> computer);

 private:
  // What the running websocket task uses; replaced only while none runs.
  std::unique_ptr<service::WebsocketEnv> wsEnv;
  // Last: its destruction stops and joins the task before the fields the
  // task reads go.
  std::jthread wsTask;
};

// Builds the application object: working folder, database, client,
// migrations, seeding, router, kill-on-close and keep-awake.
Result<std::unique_ptr<App>> NewApp(tolvane::Settings settings);

// Milliseconds since the Unix epoch.
inline int64_t NowMillis() { return tolvane::SystemMillis(); }

}  // namespace app
