/*
 * Builds the descriptor table at compile time from AllRecords, in tuple order, and looks entries
 * up by a linear scan on the table name.
 */
#include "daemon/store/entity/all.h"

namespace store {
namespace {

// The pointer argument only lets R be deduced; it is null and is not dereferenced.
template <class... R>
constexpr std::array<EntityInfo, sizeof...(R)> InfosOf(std::tuple<R...>*) {
  return {InfoOf<R>()...};
}

constexpr auto kAll = InfosOf(static_cast<AllRecords*>(nullptr));

}  // namespace

std::span<const EntityInfo> AllEntities() { return kAll; }

const EntityInfo* EntityByTable(std::string_view table) {
  for (const EntityInfo& e : kAll) {
    if (e.table == table) return &e;
  }
  return nullptr;
}

}  // namespace store
