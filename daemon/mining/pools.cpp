/*
 * Keeps the stored pool rows in step with the service's mining settings and looks them up for the
 * processes. UpdatePools fetches the settings and passes them one by one to UpdatePool, which
 * finds or creates the row and stamps it. That stamp is what PoolsLastUpdatedAt reads back, and it
 * also decides which pool ProcessCoinAlgorithmPool prefers. Every lookup of pools is limited to
 * one computer's rows.
 */
#include "daemon/mining/pools.h"

namespace mining {

tolvane::Result<std::optional<int64_t>> PoolsLastUpdatedAt(const store::Client& client,
                                                           const store::Computer& computer) {
  auto newest = store::MaskNotFound(client.Pool.Query()
                                        .Where(store::pool::ComputerID(computer.ID))
                                        .Order(store::Desc("updated_at"))
                                        .First());
  // A missing row arrives here as null rather than as an error, so a failed query and a computer
  // without pools stay apart.
  if (!newest) return std::unexpected(newest.error());
  if (!*newest) return std::nullopt;
  return (*newest)->UpdatedAt;
}

tolvane::Status UpdatePools(const store::Client& client, const tolvane::Clock& clock,
                            const store::Session& session, const store::Computer& computer) {
  auto settings = service::TolvaneApiMiningSettings(session.AuthToken, computer.ServerComputerID);
  if (!settings) return std::unexpected(settings.error());
  for (const service::PoolSetting& setting : *settings) {
    auto pool = UpdatePool(client, clock, computer, setting);
    // A skipped coin gives a null pool without an error, so the walk goes on to the next setting.
    if (!pool) return std::unexpected(pool.error());
  }
  return {};
}

tolvane::Result<std::shared_ptr<store::Pool>> UpdatePool(const store::Client& client,
                                                         const tolvane::Clock& clock,
                                                         const store::Computer& computer,
                                                         const service::PoolSetting& setting) {
  // Every built-in coin has exactly one coin algorithm, so the coin alone
  // finds it.
  auto coin_algorithm =
      client.CoinAlgorithm.Query()
          .Where(store::coinalgorithm::HasCoinWith(store::coin::Name(setting.Coin)))
          .First();
  if (!coin_algorithm) return std::shared_ptr<store::Pool>();

  // Computer, coin algorithm and host together identify a row. A setting with a new host therefore
  // gets a row of its own, and the row of the old host stays with its old stamp.
  auto found = client.Pool.Query()
                   .Where(store::pool::ComputerID(computer.ID),
                          store::pool::CoinAlgorithmID((*coin_algorithm)->ID),
                          store::pool::Host(setting.Host))
                   .First();
  // Only not-found may go on to the create below; after another error it is unknown whether the
  // row exists, and creating one could duplicate it.
  if (!found && !store::IsNotFound(found.error())) return found;
  // A found row takes every field of the reply: a wallet, worker or port
  // changed on the service reaches the miners.
  auto fill = [&](auto&& builder) {
    // Shared by the update and the create builder, so both write the same fields. The clock is
    // read for each row, so the stamps within one refresh can differ.
    return builder.SetPort(setting.Port)
        .SetSslPort(setting.SSLPort)
        .SetWallet(setting.Wallet)
        .SetWorker(setting.WorkerID)
        .SetPassword(setting.Password)
        .SetUpdatedAt(clock())
        .Save();
  };
  // The update leaves computer, coin algorithm and host alone, since the row was found by them.
  if (found) return fill((*found)->Update());
  return fill(client.Pool.Create()
                  .SetComputer(computer)
                  .SetCoinAlgorithm(**coin_algorithm)
                  .SetHost(setting.Host));
}

tolvane::Result<std::shared_ptr<store::Pool>> ProcessCoinAlgorithmPool(const store::Client& client,
                                                                       int64_t process_id,
                                                                       int64_t coin_algorithm_id) {
  // The computer a process was chosen for is the one of the reading it was
  // chosen with.
  auto process = client.Process.Query().Where(store::process::ID(process_id)).Only();
  if (!process) return std::unexpected(process.error());
  auto reading = client.Reading.Query()
                     .Where(store::FieldEQ<store::Reading>("id", (*process)->ReadingID))
                     .Only();
  if (!reading) return std::unexpected(reading.error());
  // A process can be linked to pools of several coin algorithms and hosts, hence the filters
  // beside the link. The id settles equal stamps: of rows 4 and 7 with the same updated_at, 7 is
  // taken.
  return client.Pool.Query()
      .Where(store::pool::HasProcessesWith(store::process::ID(process_id)),
             store::pool::CoinAlgorithmID(coin_algorithm_id),
             store::pool::ComputerID((*reading)->ComputerID))
      .Order(store::Desc("updated_at", "id"))
      .First();
}

tolvane::Result<std::vector<std::shared_ptr<store::Pool>>> ComputerCoinAlgorithmPools(
    const store::Client& client, int64_t computer_id,
    const std::vector<int64_t>& coin_algorithm_ids) {
  // No order is requested, so callers must not rely on the sequence of the pools.
  return client.Pool.Query()
      .Where(store::pool::ComputerID(computer_id),
             store::pool::CoinAlgorithmIDIn(coin_algorithm_ids))
      .All();
}

}  // namespace mining
