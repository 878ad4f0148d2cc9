/*
 * Maps rows of the coin_algorithm_reading table to a C++ record: one hashrate for one coin
 * algorithm within one process-device reading. The struct holds the values, the Entity
 * specialization pairs column names with its members, and the namespace builds query filters
 * across its two relations.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

// Call lock() on the weak pointer and test the result: it is null when the parent was not set or
// no longer exists.
struct CoinAlgorithmReadingEdges {
  // Weak: the parent lists this record among its CoinAlgorithmReadings.
  std::weak_ptr<store::ProcessDeviceReading> ProcessDeviceReading;
  // The store:: prefix is needed because the member takes the type's own name, which would
  // otherwise change meaning inside the struct.
  std::shared_ptr<store::CoinAlgorithm> CoinAlgorithm;
};

struct CoinAlgorithmReading {
  Config config;
  int64_t ID = 0;
  int64_t ProcessDeviceReadingID = 0;
  int64_t CoinAlgorithmID = 0;
  int64_t Hashrate = 0;
  CoinAlgorithmReadingEdges Edges;
};

template <>
struct Entity<CoinAlgorithmReading> {
  static constexpr std::string_view Name = "CoinAlgorithmReading";
  static constexpr std::string_view Table = "coin_algorithm_reading";
  static constexpr std::array<ColumnDef<CoinAlgorithmReading>, 4> Columns = {{
      {"id", &CoinAlgorithmReading::ID},
      {"process_device_reading_id", &CoinAlgorithmReading::ProcessDeviceReadingID, kNotNull,
       "process_device_reading"},
      {"coin_algorithm_id", &CoinAlgorithmReading::CoinAlgorithmID, kNotNull, "coin_algorithm"},
      {"hashrate", &CoinAlgorithmReading::Hashrate},
  }};
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"process_device_reading", EdgeKind::kManyToOne, "process_device_reading",
       "process_device_reading_id"},
      {"coin_algorithm", EdgeKind::kManyToOne, "coin_algorithm", "coin_algorithm_id"},
  }};
};

namespace coinalgorithmreading {
inline constexpr std::string_view Table = Entity<CoinAlgorithmReading>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<CoinAlgorithmReading>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<CoinAlgorithmReading>(column);
}

using P = Predicate<CoinAlgorithmReading>;
// The text names an edge from Entity::Edges, not a table; the two happen to match here.
template <class... Q>
P HasProcessDeviceReadingWith(Q... q) {
  return HasEdgeWith<CoinAlgorithmReading, ProcessDeviceReading>("process_device_reading", {q...});
}
template <class... Q>
P HasCoinAlgorithmWith(Q... q) {
  return HasEdgeWith<CoinAlgorithmReading, CoinAlgorithm>("coin_algorithm", {q...});
}
}  // namespace coinalgorithmreading

}  // namespace store
