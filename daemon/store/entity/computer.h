/*
 * Describes the computer table: a machine's identity strings, its owner and its network cards.
 * Entity<Computer> maps column text to struct members, and the namespace takes its table name and
 * column list from there. The filter functions repeat column names as literals, so a renamed
 * column has to be changed in both places.
 */
#pragma once

#include "daemon/store/entity/common.h"

namespace store {

struct ComputerEdges {
  std::shared_ptr<store::User> Users;
  std::vector<std::shared_ptr<store::NetworkCard>> NetworkCards;
};

struct Computer {
  Config config;
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  int64_t CreatedAt = 0;
  // The column is nullable but the member is a plain integer, so a 0 cannot be told apart from a
  // missing value by looking at the member alone.
  int64_t ServerComputerID = 0;
  std::string SystemManufacturer;
  std::string SystemProductName;
  std::string SystemVersion;
  std::string SystemSerialNumber;
  std::string SystemUUID;
  std::string SystemFamily;
  std::string MotherboardManufacturer;
  std::string MotherboardProductName;
  std::string MotherboardVersion;
  std::string MotherboardSerialNumber;
  // Unlike the system and motherboard strings, this and the next member are optionals, so an
  // absent value stays distinct from an empty string or 0.
  std::optional<std::string> IPCountry;
  std::optional<int64_t> IPCountryUpdatedAt;
  ComputerEdges Edges;
};

template <>
struct Entity<Computer> {
  static constexpr std::string_view Name = "Computer";
  static constexpr std::string_view Table = "computer";
  // The fourth item on user_id is the name of the edge that uses the column, "users", and not the
  // target table, which is "user". The array size is part of the type: an 18th column needs 17
  // raised to 18, or the initializer does not compile.
  static constexpr std::array<ColumnDef<Computer>, 17> Columns = {{
      {"id", &Computer::ID},
      {"user_id", &Computer::UserID, kNotNull, "users"},
      {"name", &Computer::Name, kNullable},
      {"created_at", &Computer::CreatedAt},
      {"server_computer_id", &Computer::ServerComputerID, kNullable},
      {"system_manufacturer", &Computer::SystemManufacturer, kNullable},
      {"system_product_name", &Computer::SystemProductName, kNullable},
      {"system_version", &Computer::SystemVersion, kNullable},
      {"system_serial_number", &Computer::SystemSerialNumber, kNullable},
      {"system_uuid", &Computer::SystemUUID, kNullable},
      {"system_family", &Computer::SystemFamily, kNullable},
      {"motherboard_manufacturer", &Computer::MotherboardManufacturer, kNullable},
      {"motherboard_product_name", &Computer::MotherboardProductName, kNullable},
      {"motherboard_version", &Computer::MotherboardVersion, kNullable},
      {"motherboard_serial_number", &Computer::MotherboardSerialNumber, kNullable},
      {"ip_country", &Computer::IPCountry, kNullable},
      {"ip_country_updated_at", &Computer::IPCountryUpdatedAt, kNullable},
  }};
  // The last item is the joining column, and the edge kind decides whose it is: user_id belongs to
  // this table, while computer_id belongs to network_card.
  static constexpr std::array<EdgeDef, 2> Edges = {{
      {"users", EdgeKind::kManyToOne, "user", "user_id"},
      {"network_cards", EdgeKind::kOneToMany, "network_card", "computer_id"},
  }};
};

namespace computer {
inline constexpr std::string_view Table = Entity<Computer>::Table;
inline constexpr std::string_view Label = Table;
inline constexpr const auto& Columns = kColumnNames<Computer>;
constexpr bool ValidColumn(std::string_view column) { return store::ValidColumn<Computer>(column); }

using P = Predicate<Computer>;
inline P ID(int64_t id) { return FieldEQ<Computer>("id", id); }
inline P UserID(int64_t v) { return FieldEQ<Computer>("user_id", v); }
inline P SystemManufacturer(const std::string& v) {
  return FieldEQ<Computer>("system_manufacturer", v);
}
inline P SystemProductName(const std::string& v) {
  return FieldEQ<Computer>("system_product_name", v);
}
inline P SystemVersion(const std::string& v) { return FieldEQ<Computer>("system_version", v); }
inline P SystemSerialNumber(const std::string& v) {
  return FieldEQ<Computer>("system_serial_number", v);
}
inline P SystemUUID(const std::string& v) { return FieldEQ<Computer>("system_uuid", v); }
inline P SystemFamily(const std::string& v) { return FieldEQ<Computer>("system_family", v); }
inline P MotherboardManufacturer(const std::string& v) {
  return FieldEQ<Computer>("motherboard_manufacturer", v);
}
inline P MotherboardProductName(const std::string& v) {
  return FieldEQ<Computer>("motherboard_product_name", v);
}
inline P MotherboardVersion(const std::string& v) {
  return FieldEQ<Computer>("motherboard_version", v);
}
inline P MotherboardSerialNumber(const std::string& v) {
  return FieldEQ<Computer>("motherboard_serial_number", v);
}
// Filters computers by their cards; for example,
// HasNetworkCardsWith(networkcard::MACAddressIn(macs)) passes one card predicate across the
// network_cards edge.
template <class... Q>
P HasNetworkCardsWith(Q... q) {
  return HasEdgeWith<Computer, NetworkCard>("network_cards", {q...});
}
}  // namespace computer

}  // namespace store
