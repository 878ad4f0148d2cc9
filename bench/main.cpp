#include <benchmark/benchmark.h>
#include <sqlite3.h>

int main(int argc, char** argv) {
  // BM_Pass undoes each pass by rolling back an outer transaction, which
  // makes the pass's own transaction a savepoint. Its journal would spill
  // to a temporary file past 64 KiB, a cost the daemon's passes, which
  // commit for real, never pay: keep it in memory.
  sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
