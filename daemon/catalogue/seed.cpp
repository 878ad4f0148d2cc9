/*
 * Writes the built-in catalogue into the store and reads combinations back with everything
 * attached. Each seeding function walks one id list and hands every id to a get-or-create, whose
 * lambda supplies the built-in values for a missing row. The kinds depend on each other: coins and
 * algorithms must be stored before coin algorithms, those before combinations, and device types
 * and vendors before device families. The reading half fills the Edges of combination objects,
 * keeping elements and coin algorithms as two parallel lists.
 */
#include "daemon/catalogue/seed.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include <string>

#include "daemon/catalogue/builtin.h"
#include "daemon/store/get_or_create.h"

namespace catalogue {

using store::Client;
using tolvane::Error;

Result<std::shared_ptr<store::Coin>> CoinUpdateOrCreate(const Client& client, int64_t id) {
  return store::GetOrCreate(client.Coin.Query().Where(store::coin::ID(id)), [&] {
    return client.Coin.Create().SetID(id).SetName(std::string(coinNames(id))).Save();
  });
}

Result<std::shared_ptr<store::Algorithm>> AlgorithmUpdateOrCreate(const Client& client,
                                                                  int64_t id) {
  return store::GetOrCreate(client.Algorithm.Query().Where(store::algorithm::ID(id)), [&] {
    return client.Algorithm.Create().SetID(id).SetName(std::string(algorithmNames(id))).Save();
  });
}

Result<std::shared_ptr<store::DeviceType>> DeviceTypeUpdateOrCreate(const Client& client,
                                                                    int64_t id) {
  return store::GetOrCreate(client.DeviceType.Query().Where(store::devicetype::ID(id)), [&] {
    return client.DeviceType.Create().SetID(id).SetName(std::string(deviceTypeNames(id))).Save();
  });
}

Result<std::shared_ptr<store::Vendor>> VendorUpdateOrCreate(const Client& client, int64_t id) {
  return store::GetOrCreate(client.Vendor.Query().Where(store::vendor::ID(id)), [&] {
    return client.Vendor.Create().SetID(id).SetName(std::string(vendorNames(id))).Save();
  });
}

Result<std::shared_ptr<store::Bus>> BusUpdateOrCreate(const Client& client, int64_t id) {
  return store::GetOrCreate(client.Bus.Query().Where(store::bus::ID(id)), [&] {
    return client.Bus.Create().SetID(id).SetName(std::string(busNames(id))).Save();
  });
}

Result<std::shared_ptr<store::DeviceFamily>> DeviceFamilyUpdateOrCreate(const Client& client,
                                                                        int64_t id) {
  // The lookup uses the family id alone, so a stored family keeps its type and vendor even if the
  // built-in pair differs. The id must be a built-in one, since an unknown id would be inserted
  // with references to type 0 and vendor 0.
  return store::GetOrCreate(client.DeviceFamily.Query().Where(store::devicefamily::ID(id)), [&] {
    DeviceFamilyValue value = deviceFamilyValues(id);
    return client.DeviceFamily.Create()
        .SetID(id)
        .SetDeviceTypeID(value.DeviceType)
        .SetVendorID(value.Vendor)
        .Save();
  });
}

Result<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithmUpdateOrCreate(
    const Client& client, int64_t id, const store::Coin& coin, const store::Algorithm& algorithm) {
  // Both conditions must hold on the same row. The id argument matters just for an insert, so the
  // returned row can carry a different ID than the one asked for.
  auto query = client.CoinAlgorithm.Query().Where(
      store::coinalgorithm::HasCoinWith(store::coin::ID(coin.ID)),
      store::coinalgorithm::HasAlgorithmWith(store::algorithm::ID(algorithm.ID)));
  return store::GetOrCreate(query, [&] {
    return client.CoinAlgorithm.Create()
        .SetID(id)
        .SetCoinID(coin.ID)
        .SetAlgorithmID(algorithm.ID)
        .Save();
  });
}

Result<std::shared_ptr<store::AlgorithmCombination>> AlgorithmCombinationUpdateOrCreate(
    const Client& client, int64_t id, const std::vector<int64_t>& coinAlgorithmIDs) {
  auto query = client.AlgorithmCombination.Query().Where(store::algorithmcombination::ID(id));
  // The return type is spelled out because the lambda returns both a Result and a std::unexpected,
  // from which no common type can be deduced.
  return store::GetOrCreate(query, [&]() -> Result<std::shared_ptr<store::AlgorithmCombination>> {
    // The combination is saved first because each element row refers to its ID.
    auto combination = client.AlgorithmCombination.Create().SetID(id).Save();
    if (!combination) return combination;
    for (size_t i = 0; i < coinAlgorithmIDs.size(); ++i) {
      auto element = client.AlgorithmCombinationElement.Create()
                         .SetAlgorithmCombinationID((*combination)->ID)
                         .SetCoinAlgorithmID(coinAlgorithmIDs[i])
                         .SetOrder(static_cast<int64_t>(i))
                         .Save();
      if (!element) return std::unexpected(element.error());
    }
    return combination;
  });
}

Status UpdateCoins(const Client& client) {
  return store::ForEachID(coins, [&](int64_t id) { return CoinUpdateOrCreate(client, id); });
}

Status UpdateAlgorithms(const Client& client) {
  return store::ForEachID(algorithms, [&](int64_t id) { return AlgorithmUpdateOrCreate(client, id); });
}

Status UpdateCoinAlgorithms(const Client& client) {
  return store::ForEachID(coinAlgorithms, [&](int64_t id) -> Result<std::shared_ptr<store::CoinAlgorithm>> {
    // Coin algorithm 8, for example, resolves to coin 8 and algorithm 7. Both rows are read from
    // the store, so a missing one ends the seeding with an error before anything is inserted for
    // this id.
    CoinAlgorithmValue value = coinAlgorithmValues(id);
    auto coin = client.Coin.Query().Where(store::coin::ID(value.Coin)).First();
    if (!coin) return std::unexpected(coin.error());
    auto algorithm = client.Algorithm.Query().Where(store::algorithm::ID(value.Algorithm)).First();
    if (!algorithm) return std::unexpected(algorithm.error());
    return CoinAlgorithmUpdateOrCreate(client, id, **coin, **algorithm);
  });
}

Status UpdateAlgorithmCombinations(const Client& client) {
  return store::ForEachID(combinations,
                   [&](int64_t id) -> Result<std::shared_ptr<store::AlgorithmCombination>> {
                     auto c = AlgorithmCombinationUpdateOrCreate(client, id, combinationValues(id));
                     if (!c) {
                       // The id is put into the error text here because the underlying store error
                       // need not say which combination failed.
                       return std::unexpected(Error::Wrap(
                           fmt::format("failed to update or create algorithm combination {}", id),
                           c.error()));
                     }
                     return c;
                   });
}

Status UpdateDeviceTypes(const Client& client) {
  return store::ForEachID(deviceTypes, [&](int64_t id) { return DeviceTypeUpdateOrCreate(client, id); });
}

Status UpdateVendors(const Client& client) {
  return store::ForEachID(vendors, [&](int64_t id) { return VendorUpdateOrCreate(client, id); });
}

Status UpdateBuses(const Client& client) {
  return store::ForEachID(buses, [&](int64_t id) { return BusUpdateOrCreate(client, id); });
}

Status UpdateDeviceFamilies(const Client& client) {
  return store::ForEachID(deviceFamilies,
                   [&](int64_t id) { return DeviceFamilyUpdateOrCreate(client, id); });
}

Status LoadAlgorithmCombinationElements(store::AlgorithmCombination& combination) {
  // One query loads the elements together with their coin algorithms and, nested, the coin and
  // algorithm of each. The edges are replaced after the read has succeeded, so a failed read
  // leaves the combination as it was.
  auto elements =
      combination.QueryAlgorithmCombinationElements()
          .WithCoinAlgorithm([](store::CoinAlgorithmQuery& q) { q.WithCoin().WithAlgorithm(); })
          .Order(store::Asc("order"))
          .All();
  if (!elements) return std::unexpected(elements.error());
  auto& edges = combination.Edges;
  edges.AlgorithmCombinationElements = *elements;
  // Clearing first lets the function be called again on the same object without doubling the list.
  // Afterwards entry i of CoinAlgorithms belongs to element i.
  edges.CoinAlgorithms.clear();
  for (const auto& element : *elements) {
    edges.CoinAlgorithms.push_back(element->Edges.CoinAlgorithm);
  }
  return {};
}

Result<std::shared_ptr<store::AlgorithmCombination>> AlgorithmCombinationByID(const Client& client,
                                                                              int64_t id) {
  auto combination =
      client.AlgorithmCombination.Query().Where(store::algorithmcombination::ID(id)).First();
  // The Result must be checked before the double dereference below, which goes through the Result
  // and then the shared pointer.
  if (!combination) return combination;
  if (Status s = LoadAlgorithmCombinationElements(**combination); !s) {
    return std::unexpected(s.error());
  }
  return combination;
}

Status LoadAlgorithmCombinationsElements(
    const Client& client,
    const std::vector<std::shared_ptr<store::AlgorithmCombination>>& combinations) {
  // Maps each combination ID to the distinct objects that stand for it, so one fetched element can
  // be handed to several holders. The parameter hides the built-in id list of the same name inside
  // this function.
  std::map<int64_t, std::vector<store::AlgorithmCombination*>> by_id;
  std::vector<int64_t> ids;
  for (const auto& combination : combinations) {
    auto& holders = by_id[combination->ID];
    // The same object listed twice is registered once; otherwise each element would be appended to
    // it twice. Two separate objects with one ID are both kept, but the ID enters the query list
    // once.
    if (std::ranges::find(holders, combination.get()) != holders.end()) continue;
    if (holders.empty()) ids.push_back(combination->ID);
    holders.push_back(combination.get());
    // The edges are emptied before the read because the loop below appends. If the read fails, the
    // combinations are therefore left with empty edges, unlike in the single-combination loader.
    combination->Edges.AlgorithmCombinationElements.clear();
    combination->Edges.CoinAlgorithms.clear();
  }
  // With nothing to load, no query is sent.
  if (ids.empty()) return {};
  auto elements =
      client.AlgorithmCombinationElement.Query()
          .Where(store::FieldIn<store::AlgorithmCombinationElement>("algorithm_combination_id", ids))
          .WithCoinAlgorithm([](store::CoinAlgorithmQuery& q) { q.WithCoin().WithAlgorithm(); })
          .Order(store::Asc("order"))
          .All();
  if (!elements) return std::unexpected(elements.error());
  for (const auto& element : *elements) {
    // The index operator adds no new key here, as the query returns just elements whose
    // combination ID was collected above.
    for (store::AlgorithmCombination* owner : by_id[element->AlgorithmCombinationID]) {
      owner->Edges.AlgorithmCombinationElements.push_back(element);
      owner->Edges.CoinAlgorithms.push_back(element->Edges.CoinAlgorithm);
    }
  }
  return {};
}

Result<std::vector<std::shared_ptr<store::AlgorithmCombination>>> AlgorithmCombinationsByID(
    const Client& client, const std::vector<int64_t>& ids) {
  // The rows come back in no requested order and once per ID, so they are indexed by ID and then
  // laid out again to follow the ids argument.
  auto rows = client.AlgorithmCombination.Query().Where(store::algorithmcombination::IDIn(ids)).All();
  if (!rows) return std::unexpected(rows.error());
  std::map<int64_t, std::shared_ptr<store::AlgorithmCombination>> by_id;
  for (auto& row : *rows) by_id.emplace(row->ID, row);
  std::vector<std::shared_ptr<store::AlgorithmCombination>> out;
  // A repeated id yields the same shared object again: ids 3, 1, 3 give three entries, of which
  // the first and third are one object. The batch loader's pointer check keeps that object's
  // elements from doubling.
  for (int64_t id : ids) {
    auto found = by_id.find(id);
    // The query itself succeeds when some ids have no row, so the gap has to be detected here and
    // turned into a not-found error.
    if (found == by_id.end()) {
      return std::unexpected(
          store::NewNotFoundError(store::Entity<store::AlgorithmCombination>::Table));
    }
    out.push_back(found->second);
  }
  if (Status s = LoadAlgorithmCombinationsElements(client, out); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

// Coin and algorithm are loaded along with the row, so the caller can use its edges without a
// further query.
Result<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithmByID(const Client& client, int64_t id) {
  return client.CoinAlgorithm.Query()
      .Where(store::coinalgorithm::ID(id))
      .WithCoin()
      .WithAlgorithm()
      .First();
}

}  // namespace catalogue
