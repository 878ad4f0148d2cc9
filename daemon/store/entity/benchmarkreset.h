/*
 * Describes the benchmark_reset table, where a row does no more than point at a reading.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct BenchmarkResetEdges {
  // Written as store::Reading since the member takes over the plain name in this struct.
  std::shared_ptr<store::Reading> Reading;
};

struct BenchmarkReset {
  Config config;
  int64_t ID = 0;
  int64_t ReadingID = 0;
  BenchmarkResetEdges Edges;
};

template <>
struct Entity<BenchmarkReset> {
  static constexpr std::string_view Name = "BenchmarkReset";
  static constexpr std::string_view Table = "benchmark_reset";
  // The reading_id entry also names the table it refers to, and the edge below follows the same
  // column, so a rename has to reach both.
  static constexpr std::array<ColumnDef<BenchmarkReset>, 2> Columns = {{
      {"id", &BenchmarkReset::ID},
      {"reading_id", &BenchmarkReset::ReadingID, kNotNull, "reading"},
  }};
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"reading", EdgeKind::kManyToOne, "reading", "reading_id"},
  }};
};

namespace benchmarkreset {
inline constexpr std::string_view Table = Entity<BenchmarkReset>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<BenchmarkReset>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<BenchmarkReset>(column);
}

}  // namespace benchmarkreset

}  // namespace store
