/*
 * Ties a stored balance to the user of the session held in the shared slot. The read path,
 * BalanceLastUpdatedAt through GetBalance, fills the slot itself. The write path only looks at it,
 * so a session has to be loaded before UpdateBalance, which fetches the amounts and hands them to
 * BalanceUpdateOrCreate.
 */
#include "daemon/account/balance.h"

namespace account {
namespace {

tolvane::Error NoSession() { return tolvane::Error("no active user session"); }

}  // namespace

tolvane::Result<std::shared_ptr<store::Balance>> GetBalance(const store::Client& client,
                                                            SessionSlot& slot) {
  if (tolvane::Status loaded = LoadUserSession(client, slot); !loaded) {
    return std::unexpected(loaded.error());
  }
  std::shared_ptr<const store::Session> session = slot.load();
  if (!session) return std::unexpected(NoSession());
  // A user without a row is a success holding null, so callers test the result first and then the
  // pointer.
  return store::MaskNotFound(
      client.Balance.Query().Where(store::balance::UserID(session->UserID)).First());
}

tolvane::Result<std::optional<int64_t>> BalanceLastUpdatedAt(const store::Client& client,
                                                             SessionSlot& slot) {
  auto balance = GetBalance(client, slot);
  if (!balance) return std::unexpected(balance.error());
  if (!*balance) return std::nullopt;
  return (*balance)->UpdatedAt;
}

tolvane::Status UpdateBalance(const store::Client& client, const SessionSlot& slot,
                              const tolvane::Clock& clock) {
  // A logout seen by another task since the pass began empties the slot.
  std::shared_ptr<const store::Session> session = slot.load();
  if (!session) return std::unexpected(NoSession());
  auto amounts = service::TolvaneApiBalance(session->AuthToken);
  if (!amounts) return std::unexpected(amounts.error());
  return BalanceUpdateOrCreate(client, slot, clock, *amounts);
}

tolvane::Status BalanceUpdateOrCreate(const store::Client& client, const SessionSlot& slot,
                                      const tolvane::Clock& clock,
                                      const service::BalanceAmounts& amounts) {
  // The slot is read again after the service call, so a session gone by then ends here and the
  // amounts are dropped.
  std::shared_ptr<const store::Session> session = slot.load();
  if (!session) return std::unexpected(NoSession());
  auto found = client.Balance.Query().Where(store::balance::UserID(session->UserID)).First();
  // Only not-found may go on to the insert. Treating another query error as "no row" could add a
  // second balance for the same user.
  if (!found && !store::IsNotFound(found.error())) return std::unexpected(found.error());
  // Generic because the update and create builders are different types; the user id is set only on
  // create.
  auto fill = [&](auto&& builder) {
    return builder.SetTotal(amounts.Total)
        .SetWithdrawable(amounts.Withdrawable)
        .SetUpdatedAt(clock())
        .Save();
  };
  auto saved =
      found ? fill((*found)->Update()) : fill(client.Balance.Create().SetUserID(session->UserID));
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace account
