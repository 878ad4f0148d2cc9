#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/data_protection.h"

namespace store {

// The text a sealed column stores for `plain`: the sealed bytes in base64.
tolvane::Result<std::string> SealForColumn(platform::DataProtection& sealer,
                                           std::string_view plain);

// What a sealed column reads as: the unsealed text when `stored` is base64
// of bytes sealed under `sealer`; otherwise (a value written in the clear,
// or no sealer) `stored` unchanged.
std::string UnsealOrKeep(platform::DataProtection* sealer, std::string stored);

}  // namespace store
