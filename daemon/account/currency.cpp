/*
 * Keeps a fixed set of currencies in the store and a growing history of their rates, in which old
 * rows are never changed. UpdateCurrencies has to run before CurrencyRatesUpdate, which looks up
 * each currency by id and treats a missing one as an error. The readers then pick the latest rate
 * out of the history.
 */
#include "daemon/account/currency.h"

#include <string>

#include "common/text.h"
#include "daemon/service/api.h"
#include "daemon/store/get_or_create.h"

namespace account {

std::string_view CurrencyName(int64_t id) {
  // A code's place in this list is its id minus one, and it has to stay in step with `currencies`.
  // Stored rows keep their ids and names, so reordering the list would make the two disagree.
  static constexpr std::array<std::string_view, 13> kCodes = {
      "btc", "usd", "eur", "gbp", "sek", "jpy", "try", "inr", "cny", "rub", "uah", "byn", "kzt"};
  // Ids 1 to 13 map to indexes 0 to 12: 1 is "btc", 13 is "kzt", while 0 and 14 give empty text.
  if (id < 1 || id > static_cast<int64_t>(kCodes.size())) return {};
  return kCodes[id - 1];
}

tolvane::Result<std::shared_ptr<store::Currency>> CurrencyUpdateOrCreate(
    const store::Client& client, int64_t id) {
  return store::GetOrCreate(client.Currency.Query().Where(store::currency::ID(id)), [&] {
    return client.Currency.Create().SetID(id).SetName(std::string(CurrencyName(id))).Save();
  });
}

tolvane::Status UpdateCurrencies(const store::Client& client) {
  return store::ForEachID(currencies,
                          [&](int64_t id) { return CurrencyUpdateOrCreate(client, id); });
}

tolvane::Result<std::shared_ptr<store::Currency>> CurrencyByID(const store::Client& client,
                                                               int64_t id) {
  return client.Currency.Query().Where(store::currency::ID(id)).Only();
}

tolvane::Status CurrencyRatesUpdate(const store::Client& client, const tolvane::Clock& clock,
                                    const store::Session& session,
                                    const store::Computer& computer) {
  // One reply serves all currencies, and a failed request returns before any row is written.
  auto rates = service::TolvaneApiRates(session.AuthToken, computer.ServerComputerID);
  if (!rates) return std::unexpected(rates.error());
  return store::ForEachID(currencies, [&](int64_t id) -> tolvane::Status {
    auto currency = CurrencyByID(client, id);
    if (!currency) return std::unexpected(currency.error());
    // Names are stored in lower case but the reply's keys are in upper case, so "usd" is looked up
    // as "USD". A currency absent from the reply is skipped without error, and its previous rate
    // stays the latest.
    auto rate = rates->find(tolvane::AsciiUpper((*currency)->Name));
    if (rate == rates->end()) return {};
    auto saved = client.CurrencyRate.Create()
                     .SetCurrency(**currency)
                     .SetRate(rate->second)
                     .SetUpdatedAt(clock())
                     .Save();
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

tolvane::Result<std::optional<int64_t>> CurrencyRatesLastUpdatedAt(const store::Client& client) {
  // The id decides between rows with the same stamp, so the later insert counts as the newest.
  auto newest = store::MaskNotFound(
      client.CurrencyRate.Query().Order(store::Desc("updated_at", "id")).First());
  if (!newest) return std::unexpected(newest.error());
  if (!*newest) return std::nullopt;
  return (*newest)->UpdatedAt;
}

tolvane::Result<std::map<std::string, double>> CurrencyRates(const store::Client& client) {
  // In insertion order within a currency, so the last row written wins.
  auto rows =
      client.CurrencyRate.Query().Order(store::Asc("currency_id", "id")).WithCurrency().All();
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, double> rates;
  // Each assignment replaces the one before: usd rows with id 4 at 1.0 and id 9 at 1.1 leave 1.1.
  // A currency without rates gets no entry, whereas LatestCurrencyRate reports 0 for it.
  for (const auto& row : *rows) {
    if (row->Edges.Currency) rates[row->Edges.Currency->Name] = row->Rate;
  }
  return rates;
}

tolvane::Result<double> LatestCurrencyRate(const store::Client& client, int64_t id) {
  auto newest =
      store::MaskNotFound(client.CurrencyRate.Query()
                              .Where(store::currencyrate::HasCurrencyWith(store::currency::ID(id)))
                              .Order(store::Desc("updated_at", "id"))
                              .First());
  if (!newest) return std::unexpected(newest.error());
  return *newest ? (*newest)->Rate : 0.0;
}

}  // namespace account
