#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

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

}  // namespace account
