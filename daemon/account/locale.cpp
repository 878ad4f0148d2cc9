/*
 * Chooses the display currency from the user's country and reads the language from the system's
 * culture. DisplayCurrency uses the slot as a cache: the first non-empty country from the service
 * is kept there, and later calls do not ask again. A failed or empty reply is not kept, so the
 * next call retries.
 */
#include "daemon/account/locale.h"

#include <array>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "daemon/service/api.h"

namespace account {

std::string_view CountryCurrency(std::string_view country) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kCurrencies = {{
      {"us", "usd"},
      {"gb", "gbp"},
      {"se", "sek"},
      {"jp", "jpy"},
      {"tr", "try"},
      {"in", "inr"},
      {"cn", "cny"},
      {"ru", "rub"},
      {"ua", "uah"},
      {"by", "byn"},
      {"kz", "kzt"},
      // The euro area.
      {"at", "eur"},
      {"be", "eur"},
      {"cy", "eur"},
      {"de", "eur"},
      {"ee", "eur"},
      {"es", "eur"},
      {"fi", "eur"},
      {"fr", "eur"},
      {"gr", "eur"},
      {"ie", "eur"},
      {"it", "eur"},
      {"lt", "eur"},
      {"lu", "eur"},
      {"lv", "eur"},
      {"mt", "eur"},
      {"nl", "eur"},
      {"pt", "eur"},
      {"si", "eur"},
      {"sk", "eur"},
  }};
  // The comparison is exact, so the country must already be in lower case: "se" gives "sek", but
  // "SE" falls through to "usd".
  for (const auto& [code, currency] : kCurrencies) {
    if (code == country) return currency;
  }
  return "usd";
}

std::string DisplayCurrency(CountrySlot& slot) {
  std::shared_ptr<const std::string> country = slot.load();
  if (!country || country->empty()) {
    auto asked = service::TolvaneApiCountry();
    if (!asked) {
      // The failure is only logged; the caller still gets a currency.
      tolvane::log::Printf("failed to get country: {}", tolvane::LogText(asked.error().Message()));
    } else if (*asked && !(*asked)->empty()) {
      country = std::make_shared<const std::string>(tolvane::AsciiLower(**asked));
      slot.store(country);
    }
  }
  // With no country known, no key matches and the result is "usd".
  return std::string(CountryCurrency(country ? *country : std::string()));
}

tolvane::Result<std::string> Language(const platform::SystemInfo& system) {
  auto culture = system.Culture();
  if (!culture)
    return tolvane::Fail(tolvane::Error::Wrap("failed to get culture", culture.error()));
  return culture;
}

}  // namespace account
