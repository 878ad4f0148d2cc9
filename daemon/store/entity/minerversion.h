/*
 * Describes a published version of a miner: its version text, its description and the details of
 * its download, namely a URL, a size and an optional digest. MinerID ties it to the miner, and
 * algorithm combination implementations point back at it. Callers select versions by id, by miner
 * or version text, or through the miner edge.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct MinerVersionEdges {
  std::shared_ptr<store::Miner> Miner;
  std::vector<std::shared_ptr<store::AlgorithmCombinationImplementation>>
      AlgorithmCombinationImplementations;
};

struct MinerVersion {
  Config config;
  int64_t ID = 0;
  int64_t MinerID = 0;
  // Stored as text and matched by equality, so "1.2" and "1.2.0" are different versions.
  std::string Version;
  int64_t PublishedAt = 0;
  std::string Description;
  std::string DownloadURL;
  int64_t DownloadSize = 0;
  // The archive's digest as the release listing gave it; absent when it
  // gave none.
  std::optional<std::string> Digest;
  MinerVersionEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<MinerVersion> Update() const;
};

template <>
struct Entity<MinerVersion> {
  static constexpr std::string_view Name = "MinerVersion";
  static constexpr std::string_view Table = "miner_version";
  static constexpr std::array<ColumnDef<MinerVersion>, 8> Columns = {{
      {"id", &MinerVersion::ID},
      {"miner_id", &MinerVersion::MinerID, kNotNull, "miner"},
      {"version", &MinerVersion::Version},
      {"published_at", &MinerVersion::PublishedAt},
      {"description", &MinerVersion::Description},
      {"download_url", &MinerVersion::DownloadURL},
      {"download_size", &MinerVersion::DownloadSize},
      {"digest", &MinerVersion::Digest, kNullable},
  }};
  // The two edges join in opposite directions: miner_id is a column of this table,
  // miner_version_id one of algorithm_combination_implementation.
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"miner", EdgeKind::kManyToOne, "miner", "miner_id"},
      {"algorithm_combination_implementations", EdgeKind::kOneToMany,
       "algorithm_combination_implementation", "miner_version_id"},
  }};
};

namespace minerversion {
inline constexpr std::string_view Table = Entity<MinerVersion>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<MinerVersion>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<MinerVersion>(column);
}

using P = Predicate<MinerVersion>;
inline P ID(int64_t id) { return FieldEQ<MinerVersion>("id", id); }
inline P IDIn(const std::vector<int64_t>& ids) { return FieldIn<MinerVersion>("id", ids); }
inline P MinerID(int64_t v) { return FieldEQ<MinerVersion>("miner_id", v); }
// Two miners can carry the same version text, so combine this with MinerID to find one miner's
// version.
inline P Version(const std::string& v) { return FieldEQ<MinerVersion>("version", v); }
// The arguments become one braced list for the edge; HasMinerWith(miner::ID(4)) passes a single
// Miner predicate.
template <class... Q>
P HasMinerWith(Q... q) {
  return HasEdgeWith<MinerVersion, Miner>("miner", {q...});
}
}  // namespace minerversion

}  // namespace store
