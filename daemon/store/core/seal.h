#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/data_protection.h"

namespace store {

// The text a sealed column stores for `plain`: kSealedPrefix and the sealed
// bytes in base64. The prefix tells a sealed value from one written before
// sealing existed.
inline constexpr std::string_view kSealedPrefix = "sealed:";
tolvane::Result<std::string> SealForColumn(platform::DataProtection& sealer,
                                           std::string_view plain);

// What a sealed column reads as:
// - a value in the sealed form: its unsealed text, or the empty text when it
//   does not unseal (a lost or changed key, no sealer), so that the sealed
//   bytes never pass for the secret itself;
// - a value written in the clear before sealing existed: unchanged;
// - base64 without the prefix, as sealed values were first written: its
//   unsealed text when it unseals, else taken as a clear value.
std::string ReadSealedColumn(platform::DataProtection* sealer, std::string stored);

}  // namespace store
