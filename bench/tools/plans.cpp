// Prints the query plan of every statement that the decision's reads run
// on a database, with what running it cost: the evidence for the indexes.
//
//   tolvane_plans <database>
#include <fmt/core.h>

#include <map>
#include <mutex>

#include "bench/detected.h"
#include "daemon/hardware/readings.h"
#include "daemon/mining/desired.h"
#include "daemon/store/client.h"

namespace {

// What is gathered for one SQL text: the arguments of its latest run, and counters summed over its
// runs.
struct Seen {
  std::vector<store::sql::Value> args;
  int runs = 0;
  store::sql::StatementCounters counters;
};

}  // namespace

// Returns 2 for wrong usage and 1 when the database cannot be opened or no computer can be read
// from it.
int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: tolvane_plans <database>\n");
    return 2;
  }
  auto db = store::sql::Database::Open(argv[1]);
  if (!db) return 1;
  store::Client client = store::NewClient({store::Driver(*db, nullptr)});

  std::mutex mutex;
  // Keyed by the text alone, so runs that differ only in their arguments share an entry, and the
  // report comes out sorted by text.
  std::map<std::string, Seen, std::less<>> seen;
  std::string last;
  (*db)->SetTraceHook([&](std::string_view sql, std::span<const store::sql::Value> args) {
    std::lock_guard lock(mutex);
    auto& s = seen[std::string(sql)];
    s.args.assign(args.begin(), args.end());
    ++s.runs;
  });
  (*db)->SetProfileHook([&](std::string_view sql, const store::sql::StatementCounters& c) {
    std::lock_guard lock(mutex);
    auto& s = seen[std::string(sql)];
    // Sums, not averages: 3 runs of 40 steps each print as 120.
    s.counters.fullscan_steps += c.fullscan_steps;
    s.counters.sorts += c.sorts;
    s.counters.automatic_indexes += c.automatic_indexes;
    s.counters.vm_steps += c.vm_steps;
  });

  // The hooks are already set, so this lookup appears in the report too.
  auto computer = client.Computer.Query().Order(store::Asc("id")).First();
  if (!computer) return 1;
  (void)hardware::LastDeviceReadings(client);
  // One processor and one card, run only for the statements they send.
  for (const auto& detected : {bench::Detected("13th Gen Intel(R) Core(TM) i9-13900K", 1, 3, 1, 0),
                               bench::Detected("NVIDIA GeForce RTX 3080", 2, 2, 2, 0x100)}) {
    (void)hardware::UpdateOrCreateDevice(client, *detected, **computer);
  }
  (void)mining::DesiredProcesses(client, false);

  (*db)->SetTraceHook(nullptr);
  (*db)->SetProfileHook(nullptr);
  // The hooks are off by now; otherwise each plan query would add an entry of its own to the map
  // being walked.
  for (const auto& [sql, s] : seen) {
    fmt::print("== runs {} fullscan-steps {} sorts {} autoindexes {} vm-steps {}\n{}\n", s.runs,
               s.counters.fullscan_steps, s.counters.sorts, s.counters.automatic_indexes,
               s.counters.vm_steps, sql);
    // Other statements keep their counters in the report but get no plan. The match is on the raw
    // text, hence the second form with a leading line break.
    if (!sql.starts_with("SELECT") && !sql.starts_with("\nSELECT")) continue;
    (void)(*db)->Query("EXPLAIN QUERY PLAN " + sql, s.args,
                       [](const store::sql::Row& row) -> tolvane::Status {
                         // Column 3 of a plan row holds its readable description.
                         fmt::print("   plan: {}\n", row.Text(3));
                         return {};
                       });
  }
  return 0;
}
