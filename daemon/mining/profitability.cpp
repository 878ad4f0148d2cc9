/*
 * Keeps the stored reward of each coin algorithm, found by coin algorithm id and overwritten in
 * place. A refresh takes the token of the current session, fetches the service's table of coin
 * codes, resolves each code to a coin algorithm of the catalogue and writes its reward. One clock
 * value is passed through the whole refresh, so rows written together carry the same stamp.
 */
#include "daemon/mining/profitability.h"

#include "daemon/service/api.h"

namespace mining {
namespace {

using tolvane::Result;
using tolvane::Status;
namespace cap = store::coinalgorithmprofitability;

// Selects by the linked coin algorithm, not by the row's own id. The reader and the writer share
// it, so both look in the same set of rows.
store::CoinAlgorithmProfitabilityQuery RewardOf(const store::Client& client,
                                                int64_t coin_algorithm_id) {
  auto query = client.CoinAlgorithmProfitability.Query();
  query.Where(cap::HasCoinAlgorithmWith(store::coinalgorithm::ID(coin_algorithm_id)));
  return query;
}

}  // namespace

Result<double> GetCoinAlgorithmHashReward(const store::Client& client, int64_t coin_algorithm_id) {
  auto row = RewardOf(client, coin_algorithm_id).First();
  if (!row) return std::unexpected(row.error());
  return (*row)->Profitability;
}

Status CoinAlgorithmProfitabilityUpdateOrCreate(const store::Client& client,
                                                const store::CoinAlgorithm& coin_algorithm,
                                                double profitability, int64_t now) {
  auto found = RewardOf(client, coin_algorithm.ID).First();
  if (!found) {
    // Only the not-found error means that a row is to be created. Treating another read error the
    // same way could add a second row for this coin algorithm.
    if (!store::IsNotFound(found.error())) return std::unexpected(found.error());
    auto created = client.CoinAlgorithmProfitability.Create()
                       .SetCoinAlgorithm(coin_algorithm)
                       .SetProfitability(profitability)
                       .SetUpdatedAt(now)
                       .Save();
    if (!created) return std::unexpected(created.error());
    return {};
  }
  auto updated = (*found)->Update().SetProfitability(profitability).SetUpdatedAt(now).Save();
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Result<std::optional<int64_t>> CoinAlgorithmProfitabilitiesLastUpdatedAt(
    const store::Client& client) {
  auto newest = client.CoinAlgorithmProfitability.Query().Order(store::Desc("updated_at")).First();
  if (!newest) {
    // An empty table is an answer here, not a failure: the caller gets no stamp instead of the
    // not-found error.
    if (store::IsNotFound(newest.error())) return std::nullopt;
    return std::unexpected(newest.error());
  }
  return (*newest)->UpdatedAt;
}

Status StoreCoinAlgorithmProfitabilities(const store::Client& client,
                                         const std::map<std::string, double>& rewards,
                                         int64_t now) {
  for (const auto& [code, reward] : rewards) {
    // The catalogue has one coin algorithm per coin, so the coin's code
    // names it; an unknown code is none of ours.
    auto coin_algorithm = client.CoinAlgorithm.Query()
                              .Where(store::coinalgorithm::HasCoinWith(store::coin::Name(code)))
                              .First();
    if (!coin_algorithm) continue;
    if (Status s = CoinAlgorithmProfitabilityUpdateOrCreate(client, **coin_algorithm, reward, now);
        !s) {
      return s;
    }
  }
  return {};
}

Status UpdateCoinAlgorithmProfitabilities(const store::Client& client,
                                          const account::SessionSlot& slot,
                                          const tolvane::Clock& clock) {
  // Loaded once and held, so the token stays readable during the fetch even when the slot is
  // emptied meanwhile.
  std::shared_ptr<const store::Session> session = slot.load();
  if (!session) return tolvane::Fail("no active user session");
  auto rewards = service::TolvaneApiCoinProfitabilities(session->AuthToken);
  if (!rewards) return std::unexpected(rewards.error());
  // The clock is read after the fetch has returned, so the stamp marks the storing and not the
  // request.
  return StoreCoinAlgorithmProfitabilities(client, *rewards, clock());
}

}  // namespace mining
