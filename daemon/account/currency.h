#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/store/client.h"

namespace account {

// The display currencies, by fixed id.
inline constexpr std::array<int64_t, 13> currencies = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// The lower-case code of a currency id; empty text for any other id.
std::string_view CurrencyName(int64_t id);

// The stored currency of that id, unchanged; a missing one is inserted with
// its code.
tolvane::Result<std::shared_ptr<store::Currency>> CurrencyUpdateOrCreate(
    const store::Client& client, int64_t id);

// CurrencyUpdateOrCreate for every id of `currencies`, in order.
tolvane::Status UpdateCurrencies(const store::Client& client);

// The stored currency of that id; the data layer's not-found error when
// there is none.
tolvane::Result<std::shared_ptr<store::Currency>> CurrencyByID(const store::Client& client,
                                                               int64_t id);

// Asks the service for the rates (with the session's token and the
// computer's server id) and appends one rate row per currency that the
// reply names in upper case. Rows written before a failure stay.
tolvane::Status CurrencyRatesUpdate(const store::Client& client, const tolvane::Clock& clock,
                                    const store::Session& session, const store::Computer& computer);

// The newest rate stamp over all currencies; none while there are no rates.
tolvane::Result<std::optional<int64_t>> CurrencyRatesLastUpdatedAt(const store::Client& client);

// Lower-case code -> the last stored rate of that currency.
tolvane::Result<std::map<std::string, double>> CurrencyRates(const store::Client& client);

// The newest rate of that currency; 0 when it has none.
tolvane::Result<double> LatestCurrencyRate(const store::Client& client, int64_t id);

}  // namespace account
