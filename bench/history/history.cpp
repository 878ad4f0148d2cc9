/*
 * Writes a SQLite file with an invented mining history, drawing its random choices from one seeded
 * generator. Generate migrates the file and seeds the catalogue through the store layer, then lets
 * Writer insert the rest through prepared statements on a raw connection. Writer sets up the rig
 * and its device groups once, then walks through time pass by pass: a group without a process
 * picks a candidate, and a group with one is sampled until the process ends. Cached reuses a
 * finished file by a name built from the options, and Describe reads a summary back from such a
 * file.
 */
#include "bench/history/history.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/catalogue/seed.h"
#include "daemon/store/client.h"
#include "daemon/store/migrate/migrate.h"

namespace history {
namespace {

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;

// Bumped whenever the generator writes something else, so that cached
// files of an older generator are not taken for new ones.
constexpr int kFormat = 1;

constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int64_t kMinuteMs = 60'000;

// A small fast generator; the history must come out the same for the same
// seed, on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Steps the state by a constant and mixes a copy of it; the arithmetic is unsigned, so overflow
  // simply wraps. A draw added or removed anywhere shifts the values drawn after it and so changes
  // the rest of the history.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Both ends are included and low must not exceed high: Between(0, 2) takes the draw modulo 3 and
  // gives 0, 1 or 2.
  int64_t Between(int64_t low, int64_t high) {
    return low + static_cast<int64_t>(Next() % static_cast<uint64_t>(high - low + 1));
  }
  bool Chance(double p) { return Uniform() < p; }
  // The wait until an event that happens `per_day` times a day on average.
  int64_t Wait(double per_day) {
    // A rate of zero means the event does not come. A quarter of the maximum leaves room to add a
    // timestamp without overflow.
    if (per_day <= 0) return INT64_MAX / 4;
    // An exponential waiting time. Uniform stays below 1, so the logarithm is not taken of 0. With
    // 4 events a day and a draw of 0.5 the wait is 0.693 / 4 of a day, about 4.2 hours.
    return static_cast<int64_t>(-std::log(1 - Uniform()) / per_day * kDayMs);
  }

 private:
  uint64_t state_;
};

// One prepared statement of the raw writer.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed along, so the text needs no terminating zero. A failed prepare is only
    // recorded here; Writer::Check reports it later.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr) != SQLITE_OK) {
      error_ = fmt::format("{}: {}", sqlite3_errmsg(db), sql);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // The object owns its statement handle; a copy would finalize the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the values in order, steps once and returns the new row's id.
  template <class... A>
  int64_t Run(const A&... values) {
    // SQLite numbers parameters from 1, and the comma fold runs from left to right, so the first
    // value lands in the first placeholder.
    int i = 0;
    (Bind(++i, values), ...);
    int rc = sqlite3_step(stmt_);
    // The first error sticks and later ones are dropped. The caller is not told at once and has to
    // ask error().
    if (rc != SQLITE_DONE && rc != SQLITE_ROW && error_.empty()) {
      error_ = sqlite3_errmsg(db_);
    }
    // A statement has to be reset before it can be bound again; clearing the bindings keeps a
    // value from carrying over into the next run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // After an UPDATE this is still the id of the connection's latest insert, so the result has a
    // meaning only for INSERT statements.
    return sqlite3_last_insert_rowid(db_);
  }
  const std::string& error() const { return error_; }

 private:
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, int v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
  void Bind(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, const std::optional<int64_t>& v) {
    if (v) {
      sqlite3_bind_int64(stmt_, i, *v);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  void Bind(int i, std::nullopt_t) { sqlite3_bind_null(stmt_, i); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

// The four miners as their descriptors list them: the combinations each
// implements and the device families it runs them on.
struct MinerSpec {
  int64_t id;
  std::string_view name;
  std::vector<int64_t> combinations;
  std::vector<int64_t> families;
};
const std::array<MinerSpec, 4>& Miners() {
  // The ids count up from 1 in array order, because SetUp appends one version for each miner and
  // Candidates looks it up as versions_[id - 1].
  static const std::array<MinerSpec, 4> miners = {{
      {1, "rigel", {2, 3, 4, 5, 6, 8, 10, 11, 12, 14}, {202}},
      {2, "lolminer", {3, 4, 5, 8, 14}, {202, 201}},
      {3, "xmrig", {1, 7, 13}, {103, 101}},
      {4, "srbminer", {2, 3, 5, 8, 10, 11, 14}, {202, 201}},
  }};
  return miners;
}

constexpr int64_t kFamilyIntelCpu = 103;
constexpr int64_t kFamilyNvidiaGpu = 202;

// Clock settings copied into each new process_device row; an empty value is stored as null.
struct Tuning {
  std::optional<int64_t> core_clock_locked;
  std::optional<int64_t> memory_clock_vf_offset;
};

// Runs and the passed list point into Group::candidates, so that vector must not grow or be
// reordered once the passes have begun.
struct Candidate {
  int64_t combination;
  int64_t miner_version;
  // Hashes per second when settled.
  double hashrate;
};

struct Device {
  int64_t id;
  bool cpu;
};

// One running (or just created) process of a group.
struct Run {
  int64_t id = 0;
  // Ids of the process_device rows, one for each device of the group; samples hang on these and
  // not on the device ids.
  std::vector<int64_t> process_devices;
  const Candidate* candidate = nullptr;
  std::optional<int64_t> started_at;
  // Whether started_at is in the row yet (an irregular run sets it late).
  bool started_written = false;
  int samples = 0;
  int64_t end_at = 0;  // the pass at or after which it ends
  // How the process ends: stopped on purpose, exited by itself with a code, or gone with no exit
  // recorded.
  enum class End { kStop, kCrash, kVanish } end = End::kStop;
  // Set only for a crash or a vanishing. It usually falls between two passes, and the first pass
  // after it does the bookkeeping.
  int64_t crash_at = 0;
  // When false the process runs and is seen running, but gets no samples, so its benchmark cannot
  // pass.
  bool reports = true;
  // Hash rates come only this long after the start (a miner that stalls).
  int64_t report_until = INT64_MAX;
  // A rate of zero throughout; the second coin algorithm only this long.
  bool zero = false;
  int64_t second_until = INT64_MAX;
  // Whether the run can put its candidate on the passed list when it ends.
  bool benchmark = false;
  // Time of the latest sighting, kept here even when the row is not updated at each pass. It can
  // step back when a clock change is simulated.
  int64_t last_running_at = 0;
};

// Devices that mine together in one process. A group has at most one run at a time and goes
// through its candidates in order before it settles on those that passed.
struct Group {
  std::vector<Device> devices;
  int64_t family = 0;
  std::vector<Candidate> candidates;
  Tuning tuning;
  bool benchmarking = true;
  // Index of the candidate to try next; it moves on even when the start fails, so a failed
  // candidate is not retried in the same round.
  size_t next_benchmark = 0;
  std::vector<const Candidate*> passed;
  const Candidate* mining = nullptr;
  std::optional<Run> run;
};

// Holds a reference to the options and the raw connection without owning either, so both must
// outlive it. Its statements are prepared in the constructor, which means the tables must exist by
// then.
class Writer {
 public:
  Writer(sqlite3* db, const Options& options)
      : db_(db),
        options_(options),
        random_(options.seed),
        reading_(db, "INSERT INTO reading (timestamp, computer_id) VALUES (?, ?)"),
        device_reading_(db,
                        "INSERT INTO device_reading (address, core_temperature, power_usage, "
                        "core_clock, memory_clock, fan_speed, reading_id, device_id, bus_id) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        process_(db,
                 "INSERT INTO process (pid, created_at, started_at, running_at, "
                 "miner_version_id, algorithm_combination_id, reading_id) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)"),
        process_device_(db,
                        "INSERT INTO process_device (process_id, device_id, core_clock_locked, "
                        "memory_clock_vf_offset) VALUES (?, ?, ?, ?)"),
        process_pool_(db, "INSERT INTO process_pool (process_id, pool_id) VALUES (?, ?)"),
        process_device_reading_(db,
                                "INSERT INTO process_device_reading (reading_id, "
                                "process_device_id) VALUES (?, ?)"),
        coin_algorithm_reading_(db,
                                "INSERT INTO coin_algorithm_reading (hashrate, "
                                "process_device_reading_id, coin_algorithm_id) VALUES (?, ?, ?)"),
        reset_(db, "INSERT INTO benchmark_reset (reading_id) VALUES (?)"),
        started_(db, "UPDATE process SET pid = ?, started_at = ?, running_at = ? WHERE id = ?"),
        start_failed_(db, "UPDATE process SET start_error_code = ?, dead_at = ? WHERE id = ?"),
        running_(db, "UPDATE process SET running_at = ? WHERE id = ?"),
        stopped_(db, "UPDATE process SET stopped_at = ?, running_at = ? WHERE id = ?"),
        exited_(db,
                "UPDATE process SET exit_code = ?, exited_at = ?, dead_at = ?, running_at = "
                "coalesce(?, running_at) WHERE id = ?"),
        vanished_(db, "UPDATE process SET dead_at = ?, running_at = ? WHERE id = ?"),
        configuration_(db,
                       "INSERT INTO device_algorithm_combination_configuration (device_id, "
                       "algorithm_combination_id, core_clock_locked, memory_clock_vf_offset) "
                       "VALUES (?, ?, ?, ?) ON CONFLICT (device_id, algorithm_combination_id) "
                       "DO UPDATE SET core_clock_locked = excluded.core_clock_locked, "
                       "memory_clock_vf_offset = excluded.memory_clock_vf_offset") {}

  Status Write(Summary& summary);

 private:
  // Gives the first recorded statement error in the listed order. A new statement has to join this
  // list, or its errors would go unnoticed.
  Status Check() const {
    for (const Statement* s :
         {&reading_, &device_reading_, &process_, &process_device_, &process_pool_,
          &process_device_reading_, &coin_algorithm_reading_, &reset_, &started_, &start_failed_,
          &running_, &stopped_, &exited_, &vanished_, &configuration_}) {
      if (!s->error().empty()) return tolvane::Fail("history: " + s->error());
    }
    return {};
  }
  Status Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied before being freed; it can be null when the
      // allocation failed.
      std::string text = message != nullptr ? message : "unknown error";
      sqlite3_free(message);
      return tolvane::Fail(fmt::format("history: {}: {}", text, sql));
    }
    return {};
  }
  // For rows written once during set-up. The first failure is kept for Write to report at the end,
  // and the returned id is a real one only if the insert worked.
  int64_t Insert(const std::string& sql) {
    if (Status s = Exec(sql); !s && failure_.empty()) failure_ = s.error().Message();
    return sqlite3_last_insert_rowid(db_);
  }

  void SetUp(Summary& summary);
  void Candidates(Group& group);
  void Pass(int64_t t, int64_t reading);
  void Decide(Group& group, int64_t t, int64_t reading);
  void End(Group& group, int64_t t);
  void Sample(Group& group, int64_t t, int64_t reading);
  // Every candidate is undecided again: what runs is stopped at the next
  // pass, unless it has ended by itself before.
  void RestartBenchmarks(Group& group, int64_t t) {
    group.benchmarking = true;
    group.next_benchmark = 0;
    group.passed.clear();
    group.mining = nullptr;
    if (!group.run) return;
    Run& run = *group.run;
    if (run.candidate == &group.candidates.front() && run.end == Run::End::kStop &&
        run.started_at) {
      // The first benchmark is what already runs: the pass keeps it, as a
      // benchmark now.
      run.benchmark = true;
      // With a benchmark length of 300,000 ms, a run due to stop 100,000 ms after its start now
      // goes on to 300,000. A run already due later keeps its end.
      run.end_at = std::max(run.end_at, *run.started_at + options_.benchmark_ms);
      // The first candidate is being measured already, so the round continues with the second.
      group.next_benchmark = 1;
      return;
    }
    // A failure still to come is cancelled. An end time of 0 is before any pass, so the next one
    // stops the process and starts the first benchmark straight away.
    if (run.end == Run::End::kStop || run.crash_at > t) {
      run.end = Run::End::kStop;
      run.end_at = 0;
    }
  }

  sqlite3* db_;
  const Options& options_;
  Random random_;
  Statement reading_, device_reading_, process_, process_device_, process_pool_,
      process_device_reading_, coin_algorithm_reading_, reset_, started_, start_failed_, running_,
      stopped_, exited_, vanished_, configuration_;
  // First error met by Insert; empty while all set-up statements have worked.
  std::string failure_;

  int64_t computer_ = 0;
  std::vector<int64_t> versions_;     // by miner id - 1
  // Slot 0 stays unused, as ids run from 1 to 14. A combination id also serves as index here, so
  // combination n mines coin algorithm n first.
  std::array<int64_t, 15> pools_{};   // by coin algorithm
  std::array<double, 15> rewards_{};  // by coin algorithm
  std::vector<Group> groups_;
  // The processor comes first and the cards follow in creation order; the grouping and the card
  // addresses depend on this.
  std::vector<Device> devices_;
  // Counts created process rows, including those whose start failed.
  int64_t processes_ = 0;
  int64_t resets_ = 0;
};

// Inserts the parents before the children because the children need the returned ids. The
// catalogue rows named by fixed ids, such as device types and coin algorithms, must have been
// seeded before.
void Writer::SetUp(Summary& summary) {
  const int64_t t0 = options_.start_ms;
  Insert("INSERT INTO user (id, username, created_at) VALUES (1, 'bench', 0)");
  Insert(fmt::format(
      "INSERT INTO session (created_at, auth_token, ended_at, user_id) VALUES ({}, 'token', "
      "NULL, 1)",
      t0 - kDayMs));
  computer_ = Insert(fmt::format(
      "INSERT INTO computer (name, created_at, server_computer_id, system_manufacturer, "
      "system_product_name, system_uuid, motherboard_manufacturer, motherboard_product_name, "
      "user_id) VALUES ('rig', {}, 4242, 'Maker', 'Box', "
      "'4c4c4544-0042-3510-8052-b4c04f4d3332', 'Board Co', 'B650', 1)",
      t0 - kDayMs));
  Insert(
      fmt::format("INSERT INTO network_card (created_at, mac_address, computer_id) VALUES ({}, "
                  "'00:11:22:33:44:55', {})",
                  t0 - kDayMs, computer_));

  for (const MinerSpec& miner : Miners()) {
    Insert(fmt::format("INSERT INTO miner (id, name, updated_at) VALUES ({}, '{}', {})", miner.id,
                       miner.name, t0));
    int64_t version = Insert(
        fmt::format("INSERT INTO miner_version (version, published_at, description, download_url, "
                    "download_size, miner_id) VALUES ('1.{}.0', {}, '', "
                    "'https://example.invalid/{}.zip', 1000000, {})",
                    miner.id, t0 - 30 * kDayMs, miner.name, miner.id));
    versions_.push_back(version);
    // One implementation row for each combination, and below it one support row for each device
    // family the miner runs on.
    for (int64_t combination : miner.combinations) {
      int64_t implementation =
          Insert(fmt::format("INSERT INTO algorithm_combination_implementation (miner_version_id, "
                             "algorithm_combination_id) VALUES ({}, {})",
                             version, combination));
      for (int64_t family : miner.families) {
        Insert(fmt::format(
            "INSERT INTO support (algorithm_combination_implementation_id, device_family_id) "
            "VALUES ({}, {})",
            implementation, family));
      }
    }
  }
  for (int64_t ca = 1; ca <= 14; ++ca) {
    // A reward between 0.5e-9 and 1.5e-9 per hash rate unit. It is drawn once and holds for the
    // whole history.
    rewards_[ca] = 1e-9 * (0.5 + random_.Uniform());
    Insert(
        fmt::format("INSERT INTO coin_algorithm_profitability (profitability, updated_at, "
                    "coin_algorithm_id) VALUES ({}, {}, {})",
                    rewards_[ca], t0, ca));
    pools_[ca] = Insert(fmt::format(
        "INSERT INTO pool (host, updated_at, port, ssl_port, wallet, worker, password, "
        "computer_id, coin_algorithm_id) VALUES ('pool{}.example.invalid', {}, 3333, 4444, "
        "'wallet', 'rig', 'x', {}, {})",
        ca, t0, computer_, ca));
  }

  int64_t cpu =
      Insert(fmt::format("INSERT INTO device (name, computer_id, type_id, vendor_id) VALUES "
                         "('13th Gen Intel(R) Core(TM) i9-13900K', {}, 1, 3)",
                         computer_));
  devices_.push_back({cpu, true});
  for (int i = 0; i < options_.gpus; ++i) {
    // The card number goes into the first and last part of the UUID, so cards of the same name
    // still differ: card 0 ends in abc000 and card 1 in abc001.
    int64_t gpu = Insert(fmt::format(
        "INSERT INTO device (name, pci_class_code, pci_vendor_id, pci_device_id, "
        "pci_subsystem_vendor_id, pci_subsystem_id, pci_revision_id, uuid, architecture, "
        "memory_size, computer_id, type_id, vendor_id, integrated) VALUES "
        "('NVIDIA GeForce RTX 3080', 196608, 4318, 8710, 4318, 5169, 161, "
        "'GPU-{:08x}-1b2c-3d4e-5f60-{:012x}', 'Ampere', 10240, {}, 2, 2, 0)",
        0x5eed0000 + i, 0xabc000 + i, computer_));
    devices_.push_back({gpu, false});
  }
  // Processor first, then the cards, which is the order Describe gives too; a caller that takes
  // the last id gets the last card.
  for (const Device& d : devices_) summary.device_ids.push_back(d.id);
  summary.computer_id = computer_;
  summary.session_user_id = 1;

  // The processor mines alone; the first card gets a process of its own
  // (its clock settings keep it apart later); the other cards share two.
  auto group_of = [](std::vector<Device> devices, int64_t family) {
    Group group;
    group.devices = std::move(devices);
    group.family = family;
    return group;
  };
  groups_.push_back(group_of({devices_[0]}, kFamilyIntelCpu));
  if (options_.gpus > 0) groups_.push_back(group_of({devices_[1]}, kFamilyNvidiaGpu));
  const int rest = options_.gpus - 1;
  for (int part = 0; part < 2 && rest > 0; ++part) {
    Group group = group_of({}, kFamilyNvidiaGpu);
    // Splits the cards after the first into two halves, the larger one first. With 6 cards, 5
    // remain and the half is 3: devices 2 to 4, then 5 and 6. With 2 cards the second part is
    // empty and makes no group.
    const int from = 2 + part * ((rest + 1) / 2);
    const int to = part == 0 ? 2 + (rest + 1) / 2 : 1 + options_.gpus;
    for (int i = from; i < to && i <= options_.gpus; ++i) group.devices.push_back(devices_[i]);
    if (!group.devices.empty()) groups_.push_back(std::move(group));
  }
  for (Group& group : groups_) Candidates(group);
}

// Lists each pair of combination and miner that fits the group's family, by combination and then
// by miner. The processor gets 3 candidates, all from one miner, and a card group gets 22 over 10
// combinations.
void Writer::Candidates(Group& group) {
  for (int64_t combination = 1; combination <= 14; ++combination) {
    for (const MinerSpec& miner : Miners()) {
      if (std::ranges::find(miner.combinations, combination) == miner.combinations.end()) continue;
      if (std::ranges::find(miner.families, group.family) == miner.families.end()) continue;
      // The factor below lies between 0.3 and 2.3, so a processor settles at 6,000 to 46,000
      // hashes per second and a card at 30 to 230 million.
      const double scale = group.family == kFamilyIntelCpu ? 2e4 : 1e8;
      group.candidates.push_back(
          {combination, versions_[miner.id - 1], scale * (0.3 + 2 * random_.Uniform())});
    }
  }
}

// Starts a process for a group that has none. A failed start leaves the group without a run, and
// so does an empty passed list, which keeps the group idle until its benchmarks restart.
void Writer::Decide(Group& group, int64_t t, int64_t reading) {
  const Candidate* candidate = nullptr;
  if (group.benchmarking && group.next_benchmark >= group.candidates.size()) {
    group.benchmarking = false;
  }
  if (group.benchmarking) {
    candidate = &group.candidates[group.next_benchmark++];
  } else {
    if (group.passed.empty()) return;  // nothing passed: nothing runs
    // The best few trade places as the rewards move.
    std::vector<const Candidate*> best = group.passed;
    // Sorts by expected earnings, hash rate times reward, with the highest first.
    std::ranges::sort(best, std::greater<>(),
                      [&](const Candidate* c) { return c->hashrate * rewards_[c->combination]; });
    best.resize(std::min<size_t>(best.size(), 3));
    // The rewards themselves stay fixed; this draw among at most three is what makes the choice
    // change from run to run.
    candidate = best[random_.Between(0, static_cast<int64_t>(best.size()) - 1)];
    group.mining = candidate;
  }

  Run run;
  run.candidate = candidate;
  run.benchmark = group.benchmarking;
  const bool lifecycle = options_.lifecycle;
  const int64_t created = t + 20;
  // Start errors hit 3% of the benchmarks but only 0.06% of the later runs (0.03 * 0.02).
  const double failure_share = group.benchmarking ? 1.0 : 0.02;
  const bool start_error = random_.Chance(0.03 * failure_share);
  std::optional<int64_t> started;
  if (!start_error) started = t + 30;
  // The draw comes last in the condition, so a history without irregular runs does not consume it
  // and its sequence stays as it was.
  const bool late_start = options_.irregular && lifecycle && started && random_.Chance(0.1);
  // Without lifecycle the row is inserted with its start already in it. With lifecycle it is
  // inserted bare and the start follows as an update, at once or late.
  run.started_written = !(lifecycle || late_start) && started.has_value();
  run.id = process_.Run(
      run.started_written ? std::optional<int64_t>(random_.Between(1000, 60000)) : std::nullopt,
      created, run.started_written ? started : std::nullopt,
      run.started_written ? started : std::nullopt, candidate->miner_version,
      candidate->combination, reading);
  ++processes_;
  for (const Device& device : group.devices) {
    run.process_devices.push_back(process_device_.Run(
        run.id, device.id, group.tuning.core_clock_locked, group.tuning.memory_clock_vf_offset));
  }
  process_pool_.Run(run.id, pools_[candidate->combination]);
  if (start_error) {
    start_failed_.Run(int64_t{2}, created + 5, run.id);
    return;  // dead at once; the next pass decides again
  }
  if (lifecycle && !late_start) {
    started_.Run(random_.Between(1000, 60000), *started, *started, run.id);
    run.started_written = true;
  }
  // From here on the start is known, so a run stored in a group has a start time even if its row
  // does not show it yet.
  run.started_at = started;
  run.last_running_at = *started;
  if (group.benchmarking) {
    run.end_at = *started + options_.benchmark_ms;
    // One draw split into bands: 8% crash ten seconds after the start, 4% never report, 3% stall
    // and the remaining 85% behave.
    const double roll = random_.Uniform();
    if (roll < 0.08) {
      run.end = Run::End::kCrash;
      run.crash_at = *started + 10'000;
      run.end_at = run.crash_at;
    } else if (roll < 0.12) {
      run.reports = false;
    } else if (roll < 0.15) {
      // Reports within the first minute only, then stalls.
      run.report_until = 55'000;
    }
    if (options_.odd_samples) {
      run.zero = random_.Chance(0.1);
      if (random_.Chance(0.3)) run.second_until = 55'000;
    }
  } else {
    // The run ends by a new choice or by a failure, whichever comes first. With both rates at zero
    // the end lies far beyond the history.
    run.end_at = *started + random_.Wait(options_.choice_changes_per_day);
    const int64_t failure = *started + random_.Wait(options_.failures_per_day);
    if (failure < run.end_at) {
      run.end = random_.Chance(0.5) ? Run::End::kCrash : Run::End::kVanish;
      run.crash_at = failure;
      run.end_at = failure;
    }
  }
  group.run = std::move(run);
}

// Closes the group's current run, which must exist. Pass calls this before it samples, so
// last_running_at is still the sighting of an earlier pass.
void Writer::End(Group& group, int64_t t) {
  Run& run = *group.run;
  // A late start that was not written during sampling goes in now, so that an ended process does
  // not lack its start time.
  if (!run.started_written && run.started_at) {
    started_.Run(random_.Between(1000, 60000), *run.started_at, *run.started_at, run.id);
  }
  switch (run.end) {
    case Run::End::kStop:
      // Seen last before a clock was set back: a shorter run than the
      // longest one recorded for it.
      stopped_.Run(t + 10,
                   options_.irregular && options_.lifecycle && random_.Chance(0.2)
                       ? run.last_running_at - 20'000
                       : t,
                   run.id);
      // The null leaves running_at as the stop statement has just set it, through the coalesce in
      // the update.
      exited_.Run(int64_t{1}, t + 15, t + 15, std::nullopt, run.id);
      break;
    case Run::End::kCrash:
      // Dated at the moment of the crash and not at this pass. The code does not fit a 32-bit
      // signed integer, hence the explicit 64-bit type.
      exited_.Run(int64_t{3221225477}, run.crash_at, run.crash_at,
                  std::optional<int64_t>(run.last_running_at), run.id);
      break;
    case Run::End::kVanish:
      // No exit code and no exit time: the row only says that this pass found the process gone.
      vanished_.Run(t, run.last_running_at, run.id);
      break;
  }
  // Passed: seen running long enough, with hash rates past its first minute.
  if (run.benchmark && group.benchmarking && run.end == Run::End::kStop && run.reports &&
      !run.zero &&
      run.report_until == INT64_MAX && run.started_at &&
      run.last_running_at - *run.started_at > 90'000) {
    // With passes 60,000 ms apart, a last sighting in the first pass after the start, near 59,970
    // ms, is too short; the second, near 119,970 ms, is past the 90,000 limit.
    group.passed.push_back(run.candidate);
  }
  // Ends the life of the reference above and leaves the group free, so Pass goes on to Decide
  // within the same pass.
  group.run.reset();
}

void Writer::Sample(Group& group, int64_t t, int64_t reading) {
  Run& run = *group.run;
  // Nothing is measured at or before the start, nor for a process that never reports.
  if (!run.started_at || t <= *run.started_at || !run.reports) return;
  if (run.end != Run::End::kStop && t >= run.crash_at) return;
  const int64_t age = t - *run.started_at;
  if (age > run.report_until) return;
  // Miners warm up: for the first minute the rate is 60% of the settled one, so 100 million shows
  // as about 60 million, give or take 3%.
  const double ramp = age <= kMinuteMs ? 0.6 : 1.0;
  for (int64_t pd : run.process_devices) {
    int64_t pdr = process_device_reading_.Run(reading, pd);
    // Drawn even when the rate is zero, so that a zero run uses up as many draws as a normal one.
    const double noise = 0.97 + 0.06 * random_.Uniform();
    const int64_t rate =
        run.zero ? 0 : static_cast<int64_t>(run.candidate->hashrate * ramp * noise);
    coin_algorithm_reading_.Run(rate, pdr, run.candidate->combination);
    // Even combinations also mine the coin algorithm one below, at a third of the rate:
    // combination 8 at 90 million adds 30 million for coin algorithm 7.
    if (options_.odd_samples && run.candidate->combination % 2 == 0 && age <= run.second_until) {
      coin_algorithm_reading_.Run(rate / 3, pdr, run.candidate->combination - 1);
    }
  }
  ++run.samples;
  if (!run.started_written && age > 2 * kMinuteMs) {
    // A start time written only after samples past the first minute.
    started_.Run(random_.Between(1000, 60000), *run.started_at, *run.started_at, run.id);
    run.started_written = true;
  }
}

// Stores one reading of all devices, then moves each group one step on. A run that is due ends
// first, and its successor is created in the same pass, so its first sample comes with a later
// pass.
void Writer::Pass(int64_t t, int64_t reading) {
  for (const Device& device : devices_) {
    if (device.cpu) {
      device_reading_.Run(int64_t{0}, random_.Between(55, 85), random_.Between(90, 250),
                          std::nullopt, std::nullopt, std::nullopt, reading, device.id, int64_t{1});
    } else {
      // Cards get the addresses 0x100, 0x200 and so on, counted from the first card's id. They
      // stay the same in each reading, which keeps a card in its slot.
      const int64_t address = (device.id - devices_[1].id + 1) << 8;
      device_reading_.Run(address, random_.Between(50, 78), random_.Between(180, 320),
                          random_.Between(1400, 1950), int64_t{9501}, random_.Between(35, 90),
                          reading, device.id, int64_t{2});
    }
  }
  for (Group& group : groups_) {
    if (group.run && t >= group.run->end_at) End(group, t);
    if (group.run) {
      Sample(group, t, reading);
      Run& run = *group.run;
      if (run.started_at && (run.end == Run::End::kStop || t < run.crash_at)) {
        int64_t seen = t;
        if (options_.irregular && options_.lifecycle && random_.Chance(0.002)) {
          seen = run.last_running_at - 20'000;  // the clock was set back
        }
        // The stepped-back time is kept as well, so a run that ends right after it is closed with
        // the earlier sighting.
        run.last_running_at = seen;
        // Without lifecycle the row is left alone until the run or the history ends. A late start
        // is not updated before its start time is in the row.
        if (options_.lifecycle && run.started_written) running_.Run(seen, run.id);
      }
    } else {
      Decide(group, t, reading);
    }
  }
}

Status Writer::Write(Summary& summary) {
  // Stops before the transaction opens if a statement could not be prepared.
  if (Status s = Check(); !s) return s;
  if (Status s = Exec("BEGIN"); !s) return s;
  SetUp(summary);

  // No history at all is still the one pass that stores the first reading.
  const int64_t passes = std::max<int64_t>(
      1, static_cast<int64_t>(options_.days * kDayMs / static_cast<double>(options_.interval_ms)));
  int64_t next_reset = options_.start_ms + random_.Wait(options_.resets_per_day);
  const int64_t tune_at = options_.start_ms + static_cast<int64_t>(options_.days * kDayMs / 3);
  // Without a card there is no second group to tune, so the step counts as done from the outset.
  bool tuned = !options_.tuning || groups_.size() < 2;
  int64_t reading = 0;
  for (int64_t k = 0; k < passes; ++k) {
    // Up to 40 ms of jitter on top of the regular interval. It does not add up, as each pass is
    // counted from the start time.
    const int64_t t = options_.start_ms + k * options_.interval_ms + random_.Between(0, 40);
    const int64_t previous = reading;
    reading = reading_.Run(t, computer_);
    const int64_t started_before = processes_;
    Pass(t, reading);
    // Resets come right after a pass that started a process, the process
    // that started from the very reading the reset names.
    if (t >= next_reset && processes_ > started_before) {
      // A reset from the web interface between two passes, at the newest
      // reading; an irregular one names the reading before it.
      const bool older = options_.late_resets && previous != 0 && resets_ % 2 == 0;
      reset_.Run(older ? previous : reading);
      ++resets_;
      for (Group& group : groups_) RestartBenchmarks(group, t);
      // Counted from this reset and not from when it was due, since the wait for a new process may
      // have delayed it.
      next_reset = t + random_.Wait(options_.resets_per_day);
    }
    if (!tuned && t >= tune_at) {
      Group& group = groups_[1];
      // The clocks apply to process rows created from now on; the running process keeps those it
      // was inserted with, which is why the benchmarks restart below.
      group.tuning = {1500, 500};
      // Several miners share a combination, so the same row is written more than once: 22
      // candidates leave 10 rows, and the upsert overwrites a repeat with equal values.
      for (const Candidate& c : group.candidates) {
        configuration_.Run(group.devices[0].id, c.combination, int64_t{1500}, int64_t{500});
      }
      RestartBenchmarks(group, t);
      tuned = true;
    }
    // Commits at intervals, so that a long history does not grow into one huge transaction.
    if ((k + 1) % 200'000 == 0) {
      if (Status s = Exec("COMMIT"); !s) return s;
      if (Status s = Exec("BEGIN"); !s) return s;
    }
  }
  // The processes still running were last seen by the last pass.
  for (Group& group : groups_) {
    if (group.run && group.run->started_at && !group.run->started_written) {
      started_.Run(random_.Between(1000, 60000), *group.run->started_at, group.run->last_running_at,
                   group.run->id);
    } else if (group.run && group.run->started_at) {
      // Without lifecycle this is where a process still running gets its last sighting, as its row
      // held only the start so far.
      running_.Run(group.run->last_running_at, group.run->id);
    }
  }
  if (Status s = Exec("COMMIT"); !s) return s;
  // Errors surface after the commit, so a failed file may contain data; the error returned here
  // keeps Cached from giving it its final name.
  if (!failure_.empty()) return tolvane::Fail(failure_);
  if (Status s = Check(); !s) return s;
  summary.readings = passes;
  summary.processes = processes_;
  summary.resets = resets_;
  return {};
}

// Applies the first up_to migrations, or all of them when up_to is 0; a number beyond the list is
// cut to its length.
Status Migrate(const std::string& path, int64_t up_to) {
  auto db = store::sql::Database::Open(path);
  if (!db) return std::unexpected(db.error());
  auto files = store::migrations::Files();
  size_t count = files.size();
  if (up_to > 0) count = std::min(count, static_cast<size_t>(up_to));
  return store::migrate::Up(**db, files.first(count));
}

Status Seed(const std::string& path) {
  auto db = store::sql::Database::Open(path);
  if (!db) return std::unexpected(db.error());
  store::Client client = store::NewClient({store::Driver(*db, nullptr)});
  using Step = Status (*)(const store::Client&);
  // Runs the steps in this order and stops at the first failure.
  for (Step step :
       {catalogue::UpdateCoins, catalogue::UpdateAlgorithms, catalogue::UpdateCoinAlgorithms,
        catalogue::UpdateAlgorithmCombinations, catalogue::UpdateDeviceTypes,
        catalogue::UpdateVendors, catalogue::UpdateBuses, catalogue::UpdateDeviceFamilies}) {
    if (Status s = step(client); !s) return s;
  }
  return {};
}

}  // namespace

// Replaces whatever is at the path. With a schema version set, the data is written into that older
// schema and the remaining migrations then run over the filled tables.
Result<Summary> Generate(const std::string& path, const Options& options) {
  std::error_code ignored;
  // The side files go too, because a write-ahead log left from an earlier database does not belong
  // to the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  if (Status s = Migrate(path, options.schema_version); !s) return std::unexpected(s.error());
  if (Status s = Seed(path); !s) return std::unexpected(s.error());

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; the message is copied before the
    // handle is closed.
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return tolvane::Fail("history: " + message);
  }
  // Written once, in bulk: a crash leaves a file that is thrown away.
  sqlite3_exec(db,
               "PRAGMA foreign_keys = OFF; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
               "PRAGMA cache_size = -1000000; PRAGMA locking_mode = EXCLUSIVE",
               nullptr, nullptr, nullptr);
  Summary summary;
  // The inner scope destroys the writer, and with it the prepared statements, before the
  // connection is closed; SQLite refuses to close while statements are open.
  Status written = [&] {
    Writer writer(db, options);
    return writer.Write(summary);
  }();
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (!written) return std::unexpected(written.error());
  // Has to wait until the raw connection is closed, since that one holds the file in exclusive
  // mode.
  if (options.schema_version > 0) {
    if (Status s = Migrate(path, 0); !s) return std::unexpected(s.error());
  }
  return summary;
}

Result<std::string> Cached(const std::string& folder, const Options& options) {
  // Files are told apart by the format number and the options listed here, so a change to one of
  // these leads to a new file beside the old.
  std::string name =
      fmt::format("history-f{}-d{}-g{}-i{}-s{}-r{}-c{}-x{}-b{}-t{:d}-l{:d}-q{:d}{:d}{:d}-m{}.db",
                  kFormat, options.days, options.gpus, options.interval_ms, options.seed,
                  options.resets_per_day, options.choice_changes_per_day, options.failures_per_day,
                  options.benchmark_ms, options.tuning, options.lifecycle, options.irregular,
                  options.late_resets, options.odd_samples, options.schema_version);
  std::filesystem::path path = std::filesystem::path(folder) / name;
  std::error_code error;
  if (std::filesystem::exists(path, error)) return path.string();
  std::filesystem::create_directories(folder, error);
  // The history grows under a temporary name and is renamed only when complete, so an interrupted
  // run is not mistaken for a cached file. Generate removes a leftover partial first.
  std::string partial = path.string() + ".partial";
  auto made = Generate(partial, options);
  if (!made) return std::unexpected(made.error());
  std::filesystem::rename(partial, path, error);
  if (error) return tolvane::Fail(fmt::format("history: {}: {}", path.string(), error.message()));
  return path.string();
}

// Rebuilds from the tables what Generate returns, for callers that got only a path from Cached.
Result<Summary> Describe(const std::string& path) {
  auto db = store::sql::Database::Open(path);
  if (!db) return std::unexpected(db.error());
  Summary summary;
  auto one = [&](std::string_view sql, int64_t& out) -> Status {
    return (*db)->Query(sql, {}, [&](const store::sql::Row& row) -> Status {
      out = row.Int64(0);
      return {};
    });
  };
  for (auto [sql, out] :
       {std::pair<std::string_view, int64_t*>{"SELECT min(id) FROM computer", &summary.computer_id},
        {"SELECT min(id) FROM user", &summary.session_user_id},
        {"SELECT count(*) FROM reading", &summary.readings},
        {"SELECT count(*) FROM process", &summary.processes},
        {"SELECT count(*) FROM benchmark_reset", &summary.resets}}) {
    if (Status s = one(sql, *out); !s) return std::unexpected(s.error());
  }
  // Sorting by type puts the processor, type 1, before the cards, type 2, and so matches the order
  // in which Writer lists them.
  Status s = (*db)->Query("SELECT id FROM device ORDER BY type_id, id", {},
                          [&](const store::sql::Row& row) -> Status {
                            summary.device_ids.push_back(row.Int64(0));
                            return {};
                          });
  if (!s) return std::unexpected(s.error());
  return summary;
}

}  // namespace history
