#include <chrono>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "daemon/account/balance.h"
#include "daemon/account/computer.h"
#include "daemon/account/currency.h"
#include "daemon/app/app.h"
#include "daemon/app/schedule.h"
#include "daemon/hardware/readings.h"
#include "daemon/miners/catalogue.h"
#include "daemon/mining/desired.h"
#include "daemon/mining/hashrates.h"
#include "daemon/mining/monitoring.h"
#include "daemon/mining/pools.h"
#include "daemon/mining/processes.h"
#include "daemon/mining/profitability.h"
#include "daemon/report/client.h"

// One pass of the main loop. Its schedule lives here alone; every
// operation it calls belongs to the subsystem folders.

namespace app {

using tolvane::Error;

namespace {

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kQuarterHour = 900 * 1000;
// How long a stop waits for the miners to end, and how often it looks.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// A failure that ends the pass.
std::unexpected<Error> Fatal(std::string_view context, const Error& cause) {
  return tolvane::Fail(Error::Wrap(context, cause));
}

// A failure the pass survives: one log line and one report.
void Soft(std::string_view context, const Error& cause) {
  Error error = Error::Wrap(context, cause);
  tolvane::log::Print(tolvane::LogText(error.Message()));
  report::CaptureError(error);
}

}  // namespace

Status App::Step() {
  // 1. The session; without one the pass does nothing.
  if (Status s = LoadUserSession(); !s) return Fatal("failed to load user session", s.error());
  std::shared_ptr<const store::Session> pass_session = session.load();
  // A websocket task of a session that is no longer the active one goes
  // before anything else.
  EndWebsocketOfOtherSession(pass_session.get());
  if (!pass_session) return {};

  // 2. This machine's computer row.
  auto updated = account::UpdateComputer(client, session, clock, *system);
  if (!updated) return Fatal("failed to update computer", updated.error());
  std::shared_ptr<const store::Computer> pass_computer = *updated;
  computer.store(pass_computer);

  // 3. Country, hourly and once per start.
  auto country_at = account::ComputerIPCountryLastUpdatedAt(client, *pass_computer);
  if (!country_at) {
    return Fatal("failed to determine computer country last updated at", country_at.error());
  }
  if (Due(*country_at, clock(), kHour, startedAt)) {
    tolvane::log::Print("Updating country");
    auto with_country = account::ComputerUpdateCountry(client, clock, *pass_computer);
    if (!with_country) {
      Soft("failed to update computer country", with_country.error());
    } else {
      computer.store(*with_country);
    }
  }

  // 4. The hardware; a failed read still stores a reading, without devices.
  hardware::DeviceReadings device_readings = ReadSystemDevices();

  // 5. Which recorded miner processes still run.
  mining::ProcessControl processes = MinerProcesses();
  if (Status s = mining::UpdateProcessStatuses(processes); !s) {
    return Fatal("failed to update process statuses", s.error());
  }

  // 6. Their hash rates, matched against the previous pass's devices.
  mining::ProcessDeviceReadings process_device_readings;
  if (auto read = mining::SystemProcessDeviceReadings({client}, minerAnswers, clock());
      read) {
    process_device_readings = std::move(*read);
  } else {
    Soft("failed to get process-device readings", read.error());
  }

  // 7. One reading with its device readings and hash rates.
  if (Status s = StoreReading(*pass_computer, device_readings, process_device_readings); !s) {
    return s;
  }

  // 8. Registration: from here on the pass uses the registered record.
  if (pass_computer->ServerComputerID == 0) {
    tolvane::log::Print("Registering computer");
    auto registered = account::RegisterComputer(client, *pass_session, *pass_computer);
    if (!registered) return Fatal("failed to register computer", registered.error());
    pass_computer = *registered;
  }

  // 9. The computer's name, every pass.
  if (Status s = account::SendComputerName(*pass_session, *pass_computer); !s) {
    Soft("failed to send computer name", s.error());
  }

  // 10. Pools, every quarter hour; a start does not make them due.
  auto pools_at = mining::PoolsLastUpdatedAt(client, *pass_computer);
  if (!pools_at) return Fatal("failed to determine pools last updated at", pools_at.error());
  if (Due(*pools_at, clock(), kQuarterHour) || earlyPools.Due(clock())) {
    tolvane::log::Print("Updating pools");
    if (Status s = mining::UpdatePools(client, clock, *pass_session, *pass_computer); !s) {
      Soft("failed to update pools", s.error());
    }
    earlyPools.Refreshed(clock());
  }

  // 11. Rewards per hash unit, every quarter hour and once per start.
  auto rewards_at = mining::CoinAlgorithmProfitabilitiesLastUpdatedAt(client);
  if (!rewards_at) {
    return Fatal("failed to determine coin algorithm profitabilities last updated at",
                 rewards_at.error());
  }
  if (Due(*rewards_at, clock(), kQuarterHour, startedAt)) {
    tolvane::log::Print("Updating algorithm profitabilities");
    if (Status s = mining::UpdateCoinAlgorithmProfitabilities(client, session, clock); !s) {
      Soft("failed to update algorithm profitabilities", s.error());
    }
  }

  // 12. Balance, every quarter hour and once per start. The stamp query
  // loads the session again, so a logout since step 1 ends the pass here.
  auto balance_at = account::BalanceLastUpdatedAt(client, session);
  if (!balance_at) return Fatal("failed to determine balance last updated at", balance_at.error());
  if (Due(*balance_at, clock(), kQuarterHour, startedAt)) {
    tolvane::log::Print("Updating balance");
    if (Status s = account::UpdateBalance(client, session, clock); !s) {
      Soft("failed to update balance", s.error());
    }
  }

  // 13. Currency rates, every quarter hour and once per start.
  auto rates_at = account::CurrencyRatesLastUpdatedAt(client);
  if (!rates_at) {
    return Fatal("failed to determine currency rates last updated at", rates_at.error());
  }
  if (Due(*rates_at, clock(), kQuarterHour, startedAt)) {
    tolvane::log::Print("Updating currency rates");
    if (Status s = account::CurrencyRatesUpdate(client, clock, *pass_session, *pass_computer); !s) {
      Soft("failed to update currency rates", s.error());
    }
  }

  // 14. The miner catalogue, hourly and once per start (and the listings
  // of miners without a version after their wait), then the support
  // matrix from whatever versions are stored.
  auto miners_at = miners::MinersLastUpdatedAt(client);
  if (!miners_at) return Fatal("failed to determine miners last updated at", miners_at.error());
  const bool miners_due = Due(*miners_at, clock(), kHour, startedAt);
  if (miners_due || !minerListings.Due(clock()).empty()) {
    tolvane::log::Print("Updating miners");
    const miners::CatalogueSource source{client, settings, clock, &minerListings};
    if (auto updated = miners_due ? miners::UpdateMiners(source)
                                  : miners::RetryMinerListings(source);
        !updated) {
      Soft("failed to update miners", updated.error());
    }
    if (Status s = miners::UpdateAlgorithmCombinationImplementations(client); !s) {
      return Fatal("failed to update algorithm combination implementations", s.error());
    }
  }

  // 15. What runs, and what should run on the devices of the reading just
  // stored.
  auto running = mining::RunningProcesses(client);
  if (!running) return Fatal("failed to determine running processes", running.error());
  auto choose = [&] {
    return mining::DesiredProcesses(client, pause.load(), {&minerInstalls, clock()});
  };
  auto desired = choose();
  if (!desired) return Fatal("failed to determine desired processes", desired.error());
  // A version that cannot be installed now is passed over: the choice is
  // made again without it before anything is stopped for it.
  if (mining::InstallVersions(processes,
                              mining::Diff(desired->processes, *running, mining::EqualProcesses)) >
      0) {
    desired = choose();
    if (!desired) return Fatal("failed to determine desired processes", desired.error());
  }
  idleLog.Say(desired->idle);
  earlyPools.Wanted(desired->wants_pools);
  const mining::Processes surplus =
      mining::Diff(*running, desired->processes, mining::EqualProcesses);
  const mining::Processes missing =
      mining::Diff(desired->processes, *running, mining::EqualProcesses);

  // 16. Stop the surplus, then start the missing. A start that fails does
  // not hold up the other starts, the report or the websocket: the pass
  // ends with it after them.
  if (Status s = mining::StopProcesses(processes, surplus); !s) {
    return Fatal("failed to stop processes", s.error());
  }
  Status started = mining::StartProcesses(processes, missing);

  // 17. The monitoring report, first a minute after the start, then every
  // quarter hour. The time is taken before sending, so a failed report
  // waits for the next quarter hour.
  const int64_t now = clock();
  if (lastSentMonitoringAt ? Due(*lastSentMonitoringAt, now, kQuarterHour)
                           : Due(startedAt, now, kMinute)) {
    lastSentMonitoringAt = now;
    if (Status s = mining::SendMonitoring(client, *pass_session, *pass_computer); !s) {
      Soft("failed to send monitoring", s.error());
    }
  }

  // 18. The websocket task, once per run, with this pass's session and
  // computer.
  StartWebsocket(pass_session, pass_computer);

  if (!started) return Fatal("failed to start processes", started.error());
  return {};
}

Status App::Stop() {
  mining::ProcessControl processes = MinerProcesses();
  // As in a pass: rows of miners that ended by themselves are completed
  // first, then every live one is stopped, as a pause stops them.
  if (Status s = mining::UpdateProcessStatuses(processes); !s) {
    return Fatal("failed to update process statuses", s.error());
  }
  auto running = mining::RunningProcesses(client);
  if (!running) return Fatal("failed to determine running processes", running.error());
  if (Status s = mining::StopProcesses(processes, *running); !s) {
    return Fatal("failed to stop processes", s.error());
  }
  // Termination does not wait for the end; the liveness check records each
  // end it sees.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!running->empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStopPoll);
    if (Status s = mining::UpdateProcessStatuses(processes); !s) {
      return Fatal("failed to update process statuses", s.error());
    }
    running = mining::RunningProcesses(client);
    if (!running) return Fatal("failed to determine running processes", running.error());
  }
  return {};
}

mining::ProcessControl App::MinerProcesses() {
  return mining::ProcessControl{.client = client,
                                .os_processes = osProcessMap,
                                .clock = clock,
                                .installs = &minerInstalls,
                                .end_leftovers = platform::EndGroupLeftovers};
}

hardware::DeviceReadings App::ReadSystemDevices() {
  auto readings = hardware::SystemDeviceReadings(client, detection);
  if (!readings) {
    Soft("failed to get system device readings", readings.error());
    return {};
  }
  return std::move(*readings);
}

Status App::StoreReading(const store::Computer& pass_computer,
                         const hardware::DeviceReadings& device_readings,
                         const mining::ProcessDeviceReadings& process_device_readings) {
  // The routes that read devices hold the same lock, so they never see a
  // reading without its device readings.
  std::lock_guard lock(mutex);
  // One transaction for all of it: a failure leaves no reading behind
  // without its device readings or hash rates, and the writes share one
  // commit. Every statement of this thread runs inside it until it ends; an
  // early return rolls it back.
  auto tx = db->Begin(store::sql::TxMode::kWrite);
  if (!tx) return Fatal("failed to create reading", tx.error());
  auto reading = hardware::CreateReading(client, pass_computer, clock());
  if (!reading) return Fatal("failed to create reading", reading.error());
  if (auto stored = hardware::UpdateDevices(client, **reading, pass_computer, device_readings);
      !stored) {
    return Fatal("failed to update devices", stored.error());
  }
  if (auto stored = mining::CreateProcessDeviceReadings(client, **reading, process_device_readings);
      !stored) {
    return Fatal("failed to create process-device readings", stored.error());
  }
  if (Status committed = tx->Commit(); !committed) {
    return Fatal("failed to create reading", committed.error());
  }
  return {};
}

}  // namespace app
