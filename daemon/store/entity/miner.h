/*
 * Maps the miner table and leads from a miner to its versions. Edges.MinerVersions holds versions
 * already attached to the record, whereas QueryMinerVersions() starts a new query for them;
 * Update() gives a builder for the miner's own row.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct MinerEdges {
  // An empty vector does not tell whether the miner has no versions or none were attached.
  std::vector<std::shared_ptr<store::MinerVersion>> MinerVersions;
};

struct Miner {
  Config config;
  int64_t ID = 0;
  std::string Name;
  int64_t UpdatedAt = 0;
  MinerEdges Edges;

  // The MinerVersion rows reached across "miner_versions" (a new query).
  QueryBuilder<MinerVersion> QueryMinerVersions() const;
  // A builder that updates this row.
  UpdateOneBuilder<Miner> Update() const;
};

template <>
struct Entity<Miner> {
  static constexpr std::string_view Name = "Miner";
  static constexpr std::string_view Table = "miner";
  static constexpr std::array<ColumnDef<Miner>, 3> Columns = {{
      {"id", &Miner::ID},
      {"name", &Miner::Name},
      {"updated_at", &Miner::UpdatedAt},
  }};
  // miner_id is a column of miner_version, so a miner's row stores nothing about its versions.
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"miner_versions", EdgeKind::kOneToMany, "miner_version", "miner_id"},
  }};
};

namespace miner {
inline constexpr std::string_view Table = Entity<Miner>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Miner>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Miner>(column); }

using P = Predicate<Miner>;
inline P ID(int64_t id) { return FieldEQ<Miner>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<Miner>("id", ids); }
}  // namespace miner

}  // namespace store
