/*
 * Ties a row of the "pool" table to a plain struct and builds query conditions on it. Foreign keys
 * sit in the row as ids, while the objects they refer to go in the separate Edges member. The
 * predicates name columns and edges by string, so a rename must be made both in the Entity mapping
 * and in the helpers below it.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct PoolEdges {
  std::shared_ptr<store::Computer> Computer;
  std::shared_ptr<store::CoinAlgorithm> CoinAlgorithm;
  std::vector<std::shared_ptr<store::Process>> Processes;
};

struct Pool {
  Config config;
  int64_t ID = 0;
  int64_t ComputerID = 0;
  int64_t CoinAlgorithmID = 0;
  std::string Host;
  int64_t UpdatedAt = 0;
  int64_t Port = 0;
  int64_t SslPort = 0;
  std::string Wallet;
  std::string Worker;
  std::string Password;
  PoolEdges Edges;

  // A builder that updates this row.
  UpdateOneBuilder<Pool> Update() const;
};

template <>
struct Entity<Pool> {
  static constexpr std::string_view Name = "Pool";
  static constexpr std::string_view Table = "pool";
  static constexpr std::array<ColumnDef<Pool>, 10> Columns = {{
      {"id", &Pool::ID},
      {"computer_id", &Pool::ComputerID, kNotNull, "computer"},
      {"coin_algorithm_id", &Pool::CoinAlgorithmID, kNotNull, "coin_algorithm"},
      {"host", &Pool::Host},
      {"updated_at", &Pool::UpdatedAt},
      {"port", &Pool::Port},
      {"ssl_port", &Pool::SslPort},
      {"wallet", &Pool::Wallet},
      {"worker", &Pool::Worker},
      {"password", &Pool::Password},
  }};
  // The join table's key pair lists process_id first, so the pool's own key is the second of the
  // two. The closing true sets this side apart from the "pools" edge of Process, which gives the
  // same pair with false.
  static constexpr std::array<EdgeDef, 3> Edges = {{
      {"computer", EdgeKind::kManyToOne, "computer", "computer_id"},
      {"coin_algorithm", EdgeKind::kManyToOne, "coin_algorithm", "coin_algorithm_id"},
      {"processes",
       EdgeKind::kManyToMany,
       "process",
       {},
       "process_pool",
       {"process_id", "pool_id"},
       true},
  }};
};

namespace pool {
inline constexpr std::string_view Table = Entity<Pool>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Pool>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Pool>(column); }
inline constexpr std::array<std::string_view, 2> ProcessesPrimaryKey = {"process_id", "pool_id"};

using P = Predicate<Pool>;
inline P ComputerID(int64_t v) { return FieldEQ<Pool>("computer_id", v); }
inline P CoinAlgorithmID(int64_t v) { return FieldEQ<Pool>("coin_algorithm_id", v); }
inline P CoinAlgorithmIDIn(const std::vector<int64_t>& vs) {
  return FieldIn<Pool>("coin_algorithm_id", vs);
}
inline P Host(const std::string& v) { return FieldEQ<Pool>("host", v); }
// The arguments are predicates on Process, gathered into one list:
// HasProcessesWith(process::ID(7)) asks for pools linked to process 7 through process_pool. The
// body is instantiated only on a call, so this header can do without process.h.
template <class... Q>
P HasProcessesWith(Q... q) {
  return HasEdgeWith<Pool, Process>("processes", {q...});
}
}  // namespace pool

}  // namespace store
