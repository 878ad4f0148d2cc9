/*
 * Ties a row of the "process" table to a struct, with links to its miner version, algorithm
 * combination, reading, pools and devices. Pools and devices can be reached in two ways: straight
 * across a join table, or through the join rows, which are entities with ids of their own. The
 * predicates and QueryDevices rely on the column and edge names declared in Entity<Process>.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct ProcessEdges {
  // The store:: prefix is needed because the member takes the type's own name, and a name may not
  // change its meaning within one class.
  std::shared_ptr<store::MinerVersion> MinerVersion;
  std::shared_ptr<store::AlgorithmCombination> AlgorithmCombination;
  std::vector<std::shared_ptr<store::Pool>> Pools;
  std::vector<std::shared_ptr<store::Device>> Devices;
  std::shared_ptr<store::Reading> Reading;
  std::vector<std::shared_ptr<store::ProcessPool>> ProcessPools;
  std::vector<std::shared_ptr<store::ProcessDevice>> ProcessDevices;
};

struct Process {
  Config config;
  int64_t ID = 0;
  int64_t Pid = 0;
  int64_t MinerVersionID = 0;
  int64_t AlgorithmCombinationID = 0;
  int64_t ReadingID = 0;
  int64_t CreatedAt = 0;
  int64_t StartedAt = 0;
  int64_t StartErrorCode = 0;
  int64_t RunningAt = 0;
  // An optional keeps a missing value apart from 0. The other nullable columns use plain int64_t
  // members, which have no separate state for NULL.
  std::optional<int64_t> StoppedAt;
  int64_t ExitedAt = 0;
  int64_t ExitCode = 0;
  int64_t DeadAt = 0;
  ProcessEdges Edges;

  // The Device rows reached across "devices" (a new query).
  QueryBuilder<Device> QueryDevices() const;
  // A builder that updates this row.
  UpdateOneBuilder<Process> Update() const;
};

template <>
struct Entity<Process> {
  static constexpr std::string_view Name = "Process";
  static constexpr std::string_view Table = "process";
  static constexpr std::array<ColumnDef<Process>, 13> Columns = {{
      {"id", &Process::ID},
      {"pid", &Process::Pid, kNullable},
      {"miner_version_id", &Process::MinerVersionID, kNotNull, "miner_version"},
      {"algorithm_combination_id", &Process::AlgorithmCombinationID, kNotNull,
       "algorithm_combination"},
      {"reading_id", &Process::ReadingID, kNotNull, "reading"},
      {"created_at", &Process::CreatedAt},
      {"started_at", &Process::StartedAt, kNullable},
      {"start_error_code", &Process::StartErrorCode, kNullable},
      {"running_at", &Process::RunningAt, kNullable},
      {"stopped_at", &Process::StoppedAt, kNullable},
      {"exited_at", &Process::ExitedAt, kNullable},
      {"exit_code", &Process::ExitCode, kNullable},
      {"dead_at", &Process::DeadAt, kNullable},
  }};
  // The fields of an entry go by position: in "process_devices" the two empty braces and the false
  // only fill the places before the last one, "device_id".
  static constexpr std::array<EdgeDef, 7> Edges = {{
      {"miner_version", EdgeKind::kManyToOne, "miner_version", "miner_version_id"},
      {"algorithm_combination", EdgeKind::kManyToOne, "algorithm_combination",
       "algorithm_combination_id"},
      {"pools",
       EdgeKind::kManyToMany,
       "pool",
       {},
       "process_pool",
       {"process_id", "pool_id"},
       false},
      {"devices",
       EdgeKind::kManyToMany,
       "device",
       {},
       "process_device",
       {"process_id", "device_id"},
       false},
      {"reading", EdgeKind::kManyToOne, "reading", "reading_id"},
      {"process_pools", EdgeKind::kOneToMany, "process_pool", "process_id"},
      {"process_devices",
       EdgeKind::kOneToMany,
       "process_device",
       "process_id",
       {},
       {},
       false,
       "device_id"},
  }};
};

namespace process {
inline constexpr std::string_view Table = Entity<Process>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Process>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Process>(column); }
// Same columns in the same order as the "pools" edge above and as ProcessesPrimaryKey in the pool
// namespace. The copies are written out by hand, so they must change together.
inline constexpr std::array<std::string_view, 2> PoolsPrimaryKey = {"process_id", "pool_id"};
inline constexpr std::array<std::string_view, 2> DevicesPrimaryKey = {"process_id", "device_id"};

using P = Predicate<Process>;
inline P ID(int64_t id) { return FieldEQ<Process>("id", id); }
// Asks for a NULL dead_at in the database, which a DeadAt of 0 in a loaded struct does not prove.
inline P DeadAtIsNil() { return FieldIsNil<Process>("dead_at"); }
template <class... Q>
P HasDevicesWith(Q... q) {
  return HasEdgeWith<Process, Device>("devices", {q...});
}
}  // namespace process

}  // namespace store
