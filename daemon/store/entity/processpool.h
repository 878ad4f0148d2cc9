/*
 * Treats the join rows between processes and pools as an entity with its own id beside the two
 * foreign keys. The "pools" edge of Process and the "processes" edge of Pool name this table and
 * its key columns too, so a rename here must be followed there.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct ProcessPoolEdges {
  std::shared_ptr<store::Process> Process;
  std::shared_ptr<store::Pool> Pool;
};

struct ProcessPool {
  Config config;
  int64_t ID = 0;
  int64_t ProcessID = 0;
  int64_t PoolID = 0;
  ProcessPoolEdges Edges;
};

template <>
struct Entity<ProcessPool> {
  static constexpr std::string_view Name = "ProcessPool";
  static constexpr std::string_view Table = "process_pool";
  static constexpr std::array<ColumnDef<ProcessPool>, 3> Columns = {{
      {"id", &ProcessPool::ID},
      {"process_id", &ProcessPool::ProcessID, kNotNull, "process"},
      {"pool_id", &ProcessPool::PoolID, kNotNull, "pool"},
  }};
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"process", EdgeKind::kManyToOne, "process", "process_id"},
      {"pool", EdgeKind::kManyToOne, "pool", "pool_id"},
  }};
};

namespace processpool {
inline constexpr std::string_view Table = Entity<ProcessPool>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<ProcessPool>;
// The store:: qualifier is needed: an unqualified name would find this function itself, which is
// not a template.
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<ProcessPool>(column);
}

}  // namespace processpool

}  // namespace store
