// The main loop and the web interface at three history sizes, with the
// processor, 8 cards and the 4 miner processes the history ends with:
//  - a pass: everything it does with the store (the session, the refresh
//    stamps, the reading with its device readings and hash rates, the
//    running and the desired processes and their difference). The hardware
//    and the miners are not asked; their answers are those of the
//    history's last pass. Each pass is undone afterwards, so every pass
//    meets the history as generated.
//  - GET /devices through the local router.
//  - the start: opening the database, the migration check, the summaries'
//    check, seeding, the routes, then the first pass.
#include <fmt/core.h>

#include "bench/detected.h"
#include "bench/support.h"
#include "common/log.h"
#include "daemon/account/balance.h"
#include "daemon/account/computer.h"
#include "daemon/account/currency.h"
#include "daemon/app/app.h"
#include "daemon/miners/catalogue.h"
#include "daemon/mining/desired.h"
#include "daemon/mining/pools.h"
#include "daemon/mining/processes.h"
#include "daemon/mining/profitability.h"
#include "daemon/settings.h"
#include "daemon/store/migrate/migrate.h"
#include "daemon/store/summary.h"
#include "platform/data_protection.h"

namespace {

using tolvane::Status;

// What the hardware and the miners tell a pass: the devices of the
// history's last reading and a rate for every device of a live process.
struct Observed {
  store::Computer computer;
  int64_t now = 0;
  hardware::DeviceReadings devices;
  mining::ProcessDeviceReadings rates;
  int processes = 0;
};

tolvane::Result<Observed> Observe(bench::History& h) {
  Observed seen;
  seen.computer.ID = h.summary.computer_id;
  auto devices = h.db->Query(
      "SELECT d.name, d.type_id, d.vendor_id, d.uuid, r.bus_id, r.address, "
      "(SELECT timestamp FROM reading WHERE id = r.reading_id) FROM device_reading r "
      "JOIN device d ON d.id = r.device_id "
      "WHERE r.reading_id = (SELECT max(id) FROM reading) ORDER BY r.id",
      {}, [&](const store::sql::Row& row) -> Status {
        auto detected = bench::Detected(row.Text(0), row.Int64(1), row.Int64(2), row.Int64(4),
                                        row.Int64(5));
        if (!row.IsNull(3)) detected->Edges.Device->UUID = row.Text(3);
        seen.devices.push_back(std::move(detected));
        seen.now = row.Int64(6) + 5000;
        return {};
      });
  if (!devices) return std::unexpected(devices.error());
  auto live = h.db->Query(
      "SELECT pd.id, p.algorithm_combination_id, p.id FROM process p "
      "JOIN process_device pd ON pd.process_id = p.id "
      "WHERE p.dead_at IS NULL AND p.started_at IS NOT NULL ORDER BY pd.id",
      {}, [&](const store::sql::Row& row) -> Status {
        auto reading = std::make_shared<store::ProcessDeviceReading>();
        reading->ProcessDeviceID = row.Int64(0);
        auto rate = std::make_shared<store::CoinAlgorithmReading>();
        rate->CoinAlgorithmID = row.Int64(1);
        rate->Hashrate = 100'000'000;
        reading->Edges.CoinAlgorithmReadings.push_back(std::move(rate));
        seen.rates.push_back(std::move(reading));
        return {};
      });
  if (!live) return std::unexpected(live.error());
  auto count = h.db->Query(
      "SELECT count(*) FROM process WHERE dead_at IS NULL AND started_at IS NOT NULL", {},
      [&](const store::sql::Row& row) -> Status {
        seen.processes = static_cast<int>(row.Int64(0));
        return {};
      });
  if (!count) return std::unexpected(count.error());
  return seen;
}

std::unique_ptr<app::App> NewApp(std::shared_ptr<store::sql::Database> db, store::Client client,
                                 int64_t now) {
  auto app = std::make_unique<app::App>(std::move(db), std::move(client),
                                        tolvane::DefaultSettings(), now - 60'000);
  app->clock = [now] { return now; };
  return app;
}

// The stamp of every refresh the pass checks.
Status Stamps(app::App& app, const store::Computer& computer) {
  const store::Client& client = app.client;
  auto failed = [](const auto& result) -> std::optional<tolvane::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  for (auto error :
       {failed(account::ComputerIPCountryLastUpdatedAt(client, computer)),
        failed(mining::PoolsLastUpdatedAt(client, computer)),
        failed(mining::CoinAlgorithmProfitabilitiesLastUpdatedAt(client)),
        failed(account::BalanceLastUpdatedAt(client, app.session)),
        failed(account::CurrencyRatesLastUpdatedAt(client)),
        failed(miners::MinersLastUpdatedAt(client))}) {
    if (error) return std::unexpected(*error);
  }
  return {};
}

// One pass's work with the store; the number of processes to stop and to
// start.
tolvane::Result<std::pair<size_t, size_t>> Pass(app::App& app, const Observed& seen) {
  if (Status s = app.LoadUserSession(); !s) return std::unexpected(s.error());
  if (!app.session.load()) return tolvane::Fail("no active session in the history");
  if (Status s = Stamps(app, seen.computer); !s) return std::unexpected(s.error());
  if (Status s = app.StoreReading(seen.computer, seen.devices, seen.rates); !s) {
    return std::unexpected(s.error());
  }
  auto running = mining::RunningProcesses(app.client);
  if (!running) return std::unexpected(running.error());
  auto desired = mining::DesiredProcesses(app.client, false);
  if (!desired) return std::unexpected(desired.error());
  return std::pair{mining::Diff(*running, *desired, mining::EqualProcesses).size(),
                   mining::Diff(*desired, *running, mining::EqualProcesses).size()};
}

using bench::Ok;

// A history with what its last pass observed, and a daemon over it; none,
// with the benchmark skipped, when the history cannot be had.
struct Fixture {
  std::shared_ptr<bench::History> h;
  Observed seen;
  std::unique_ptr<app::App> app;
};

// For benchmarks whose passes commit, `commits` keeps the empty history
// empty for the others.
std::optional<Fixture> SetUp(benchmark::State& state, bool commits = false) {
  std::shared_ptr<bench::History> h;
  if (commits) {
    h = bench::CommittingHistoryOf(state, state.range(0));
  } else if (bench::History* shared = bench::HistoryOf(state, state.range(0))) {
    h = std::shared_ptr<bench::History>(std::shared_ptr<bench::History>(), shared);
  }
  if (h == nullptr) return std::nullopt;
  auto seen = Observe(*h);
  if (!Ok(state, seen)) return std::nullopt;
  auto app = NewApp(h->db, h->client, seen->now);
  return Fixture{std::move(h), std::move(*seen), std::move(app)};
}

void BM_Pass(benchmark::State& state) {
  auto f = SetUp(state);
  if (!f) return;
  // A running daemon keeps every candidate's statistics from its last pass
  // and reads only those the next pass changed; the first pass reads them
  // all (BM_StartUpToFirstPass). The passes below are undone, so they find
  // what one earlier pass kept.
  if (auto kept = mining::DesiredProcesses(f->app->client, false); !Ok(state, kept)) return;
  std::pair<size_t, size_t> changes;
  // Every pass meets the history as generated: an empty history would
  // otherwise stop being empty after the first pass. Inside the outer
  // transaction the pass's own commit is a savepoint's release; what a
  // commit adds shows in BM_PassStoreReading.
  state.counters["statements"] = static_cast<double>(bench::CountStatements(*f->h, [&] {
    auto outer = f->h->db->Begin();
    (void)Pass(*f->app, f->seen);
  }));
  for (auto _ : state) {
    state.PauseTiming();
    auto outer = f->h->db->Begin();
    if (!Ok(state, outer)) break;
    state.ResumeTiming();
    auto pass = Pass(*f->app, f->seen);
    state.PauseTiming();
    Status undone = outer->Rollback();
    state.ResumeTiming();
    if (!Ok(state, pass) || !Ok(state, undone)) break;
    changes = *pass;
  }
  state.counters["devices"] = static_cast<double>(f->seen.devices.size());
  state.counters["processes"] = f->seen.processes;
  state.counters["to_stop"] = static_cast<double>(changes.first);
  state.counters["to_start"] = static_cast<double>(changes.second);
}
BENCHMARK(BM_Pass)->Apply(bench::HistorySizes);

// The pass's writes alone: the reading, its device readings and the hash
// rates in their one transaction.
void BM_PassStoreReading(benchmark::State& state) {
  auto f = SetUp(state, /*commits=*/true);
  if (!f) return;
  for (auto _ : state) {
    Status stored = f->app->StoreReading(f->seen.computer, f->seen.devices, f->seen.rates);
    if (!Ok(state, stored)) break;
  }
}
BENCHMARK(BM_PassStoreReading)->Apply(bench::HistorySizes);

void BM_GetDevices(benchmark::State& state) {
  auto f = SetUp(state);
  if (!f) return;
  app::App* app = f->app.get();
  if (Status s = app->InitMux(); !Ok(state, s)) return;
  if (Status s = app->LoadUserSession(); !Ok(state, s)) return;
  web::Request request;
  request.method = "GET";
  request.path = "/devices";
  request.headers = {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}};
  size_t bytes = 0;
  state.counters["statements"] =
      static_cast<double>(bench::CountStatements(*f->h, [&] { (void)app->mux(request); }));
  for (auto _ : state) {
    web::Response response = app->mux(request);
    if (response.status != 200) {
      state.SkipWithError(fmt::format("{} {}", response.status, response.body).c_str());
      break;
    }
    bytes = response.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // CPU time per request, so requests a second on one core.
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetDevices)->Apply(bench::HistorySizes);

// From opening the database to the end of the first pass, on a connection
// of its own each time (the file itself stays in the OS's cache).
void BM_StartUpToFirstPass(benchmark::State& state) {
  auto f = SetUp(state, /*commits=*/true);
  if (!f) return;
  const bench::History* h = f->h.get();
  const Observed& seen = f->seen;
  tolvane::log::SetSinkForTesting([](std::string_view) {});
  for (auto _ : state) {
    auto db = store::sql::Database::Open(h->path);
    if (!Ok(state, db)) break;
    if (Status s = store::migrate::UpEmbedded(**db); !Ok(state, s)) break;
    if (Status s = store::summary::Refresh(**db); !Ok(state, s)) break;
    auto sealer = platform::NewKeyFileProtection(h->path + ".key");
    auto app = NewApp(*db, store::NewClient({store::Driver(*db, sealer)}), seen.now);
    if (Status s = app->InitDB(); !Ok(state, s)) break;
    if (Status s = app->InitMux(); !Ok(state, s)) break;
    auto pass = Pass(*app, seen);
    if (!Ok(state, pass)) break;
  }
  tolvane::log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_StartUpToFirstPass)
    ->Apply(bench::HistorySizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
