/*
 * Maps the network_card table, which records MAC addresses and the computer each belongs to.
 * MACAddressIn takes a list of addresses, and passed to computer::HasNetworkCardsWith it can find
 * a computer by any of its cards.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct NetworkCardEdges {
  std::shared_ptr<store::Computer> Computer;
};

struct NetworkCard {
  Config config;
  int64_t ID = 0;
  int64_t ComputerID = 0;
  int64_t CreatedAt = 0;
  // Kept as text, so the strings given to MACAddressIn need the same notation and separators as
  // the stored ones.
  std::string MACAddress;
  NetworkCardEdges Edges;
};

template <>
struct Entity<NetworkCard> {
  static constexpr std::string_view Name = "NetworkCard";
  static constexpr std::string_view Table = "network_card";
  static constexpr std::array<ColumnDef<NetworkCard>, 4> Columns = {{
      {"id", &NetworkCard::ID},
      {"computer_id", &NetworkCard::ComputerID, kNotNull, "computer"},
      {"created_at", &NetworkCard::CreatedAt},
      {"mac_address", &NetworkCard::MACAddress},
  }};
  // This is the opposite end of Computer's network_cards edge; both name computer_id, which is
  // stored in this table.
  static constexpr std::array<EdgeDef, 1> Edges = {{
      {"computer", EdgeKind::kManyToOne, "computer", "computer_id"},
  }};
};

namespace networkcard {
inline constexpr std::string_view Table = Entity<NetworkCard>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<NetworkCard>;
constexpr bool ValidColumn(std::string_view column) {
  return store::ValidColumn<NetworkCard>(column);
}

using P = Predicate<NetworkCard>;
inline P MACAddressIn(const std::vector<std::string>& vs) {
  return FieldIn<NetworkCard>("mac_address", vs);
}
}  // namespace networkcard

}  // namespace store
