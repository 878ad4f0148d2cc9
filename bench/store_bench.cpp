// The builders against the same SQL run as raw statements prepared once
// and reused: a point lookup, and the ten statements that load a process
// with its miner version, miner, combination, coin algorithms, devices and
// their vendors.
#include <sqlite3.h>

#include <mutex>

#include "bench/support.h"

namespace {

// A connection of its own with statements prepared once, run the way a
// hand-written data layer would: bind, step, read every cell, reset.
class Raw {
 public:
  // Without SQLITE_OPEN_CREATE a wrong path is not turned into a new, empty database.
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~Raw() {
    // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
    // still prepared, and the connection would stay open.
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // A copy would finalize the same statements and close the same connection a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Prepares `text` once; its index.
  size_t Prepare(const std::string& text) {
    sqlite3_stmt* s = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                       SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    statements_.push_back(s);
    // Indexes count up from 0 in the order of the Prepare calls, so a caller can pair them with a
    // list of its own.
    return statements_.size() - 1;
  }

  // Runs statement `i` with `args` and reads every cell; the number of rows.
  int Run(size_t i, const std::vector<store::sql::Value>& args) {
    sqlite3_stmt* s = statements_[i];
    for (size_t a = 0; a < args.size(); ++a) {
      // SQLite numbers parameters from 1: args[0] goes to parameter 1, args[2] to parameter 3.
      const int index = static_cast<int>(a) + 1;
      if (auto* n = std::get_if<int64_t>(&args[a])) {
        sqlite3_bind_int64(s, index, *n);
      } else if (auto* t = std::get_if<std::string>(&args[a])) {
        // SQLITE_TRANSIENT makes SQLite copy the text while binding, so that copy is part of the
        // measured time.
        sqlite3_bind_text(s, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(s, index);
      }
    }
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      const int columns = sqlite3_column_count(s);
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            // Values end up in members that outlive the call, so each number or text read is also
            // put to use.
            integers_ += sqlite3_column_int64(s, c);
            break;
          case SQLITE_FLOAT:
            reals_ += sqlite3_column_double(s, c);
            break;
          case SQLITE_TEXT:
            // Assigning to the same string reuses its buffer; once it has held the longest text,
            // further rows need no allocation.
            text_.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                         sqlite3_column_bytes(s, c));
            break;
          // NULL and blob cells are only asked for their type.
          default:
            break;
        }
      }
    }
    // A statement that has been stepped must be reset before it can be bound again. Reset keeps
    // the old bindings, so they are cleared apart; otherwise a run with fewer arguments would
    // inherit values from the one before.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  int64_t integers_ = 0;
  double reals_ = 0;
  std::string text_;
};

// Both point lookup benchmarks take their query from here, which keeps the builder and the raw
// side on the same SQL.
store::DeviceQuery PointLookup(const store::Client& client, int64_t id) {
  return client.Device.Query().Where(store::device::ID(id));
}

// The nested callbacks load relations of relations. The raw benchmark replays whatever this sends,
// so a relation added here lengthens both sides.
store::ProcessQuery ProcessLoad(const store::Client& client, int64_t id) {
  auto query = client.Process.Query();
  query.Where(store::process::ID(id))
      .WithMinerVersion([](store::MinerVersionQuery& q) { q.WithMiner(); })
      .WithAlgorithmCombination([](store::AlgorithmCombinationQuery& q) {
        q.WithCoinAlgorithms([](store::CoinAlgorithmQuery& c) { c.WithCoin().WithAlgorithm(); });
      })
      .WithProcessDevices()
      .WithDevices([](store::DeviceQuery& d) { d.WithVendor(); });
  return query;
}

// Owned copies, because the trace hook is handed only views and the statements are replayed after
// it has returned.
struct Logged {
  std::string text;
  std::vector<store::sql::Value> args;
};

// The statements one run of `load` sends, in order.
template <class Load>
std::vector<Logged> Capture(bench::History& h, const Load& load) {
  std::mutex mutex;
  std::vector<Logged> log;
  h.db->SetTraceHook([&](std::string_view sql, std::span<const store::sql::Value> args) {
    std::lock_guard lock(mutex);
    log.push_back({std::string(sql), {args.begin(), args.end()}});
  });
  load();
  // The hook refers to this function's locals, so it must be gone before they are.
  h.db->SetTraceHook(nullptr);
  return log;
}

// An aggregate yields one row even when nothing matches; if the query itself fails, the id stays
// 0.
int64_t NewestProcess(bench::History& h) {
  int64_t id = 0;
  (void)h.db->Query("SELECT max(id) FROM process WHERE started_at IS NOT NULL", {},
                    [&](const store::sql::Row& row) -> tolvane::Status {
                      id = row.Int64(0);
                      return {};
                    });
  return id;
}

void BM_BuilderPointLookup(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  // The processor comes first in the list, so the last id is that of the last card.
  const int64_t id = h->summary.device_ids.back();
  for (auto _ : state) {
    // The query is built anew on each iteration, so the time covers building it as well as running
    // it.
    auto device = PointLookup(h->client, id).Only();
    if (!device) state.SkipWithError(device.error().Message().c_str());
    benchmark::DoNotOptimize(device);
  }
}
BENCHMARK(BM_BuilderPointLookup)->Apply(bench::HistorySizes);

void BM_RawPointLookup(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  const int64_t id = h->summary.device_ids.back();
  // Captured before the loop, so the builder's work stays out of the raw time.
  auto log = Capture(*h, [&] { (void)PointLookup(h->client, id).Only(); });
  Raw raw(h->path);
  const size_t statement = raw.Prepare(log.at(0).text);
  for (auto _ : state) benchmark::DoNotOptimize(raw.Run(statement, log[0].args));
}
BENCHMARK(BM_RawPointLookup)->Apply(bench::HistorySizes);

void BM_BuilderProcessLoad(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  const int64_t id = NewestProcess(*h);
  state.counters["statements"] = static_cast<double>(
      Capture(*h, [&] { (void)ProcessLoad(h->client, id).Only(); }).size());
  for (auto _ : state) {
    auto process = ProcessLoad(h->client, id).Only();
    if (!process) state.SkipWithError(process.error().Message().c_str());
    benchmark::DoNotOptimize(process);
  }
}
BENCHMARK(BM_BuilderProcessLoad)->Apply(bench::HistorySizes);

void BM_RawProcessLoad(benchmark::State& state) {
  bench::History* h = bench::HistoryOf(state, state.range(0));
  if (h == nullptr) return;
  const int64_t id = NewestProcess(*h);
  // The captured values are replayed as they stand, so no statement has to wait for ids from an
  // earlier one's rows.
  auto log = Capture(*h, [&] { (void)ProcessLoad(h->client, id).Only(); });
  Raw raw(h->path);
  std::vector<size_t> statements;
  // Position i in both lists is the same statement; a text sent twice is prepared twice.
  for (const Logged& l : log) statements.push_back(raw.Prepare(l.text));
  state.counters["statements"] = static_cast<double>(log.size());
  for (auto _ : state) {
    for (size_t i = 0; i < log.size(); ++i) {
      benchmark::DoNotOptimize(raw.Run(statements[i], log[i].args));
    }
  }
}
BENCHMARK(BM_RawProcessLoad)->Apply(bench::HistorySizes);

}  // namespace
