#include "daemon/account/currency.h"

#include <string>

#include "daemon/store/get_or_create.h"

namespace account {

std::string_view CurrencyName(int64_t id) {
  static constexpr std::array<std::string_view, 13> kCodes = {
      "btc", "usd", "eur", "gbp", "sek", "jpy", "try", "inr", "cny", "rub", "uah", "byn", "kzt"};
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
  return store::ForEachID(currencies, [&](int64_t id) { return CurrencyUpdateOrCreate(client, id); });
}

}  // namespace account
