/*
 * Converts secrets between clear text and the form a sealed column stores; writing can fail with
 * an error, reading falls back to a text instead.
 */
#include "daemon/store/core/seal.h"

#include <optional>

#include "common/base64.h"

namespace store {
namespace {

// The unsealed text of base64 `text`, or nothing.
std::optional<std::string> Unseal(platform::DataProtection* sealer, std::string_view text) {
  // A missing sealer, bad base64 and a failed unseal all give nothing, and the caller picks the
  // fallback.
  if (sealer == nullptr) return std::nullopt;
  auto bytes = tolvane::Base64Decode(text);
  if (!bytes) return std::nullopt;
  auto plain = sealer->Unseal(*bytes);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

tolvane::Result<std::string> SealForColumn(platform::DataProtection& sealer,
                                           std::string_view plain) {
  auto sealed = sealer.Seal(plain);
  if (!sealed) return std::unexpected(sealed.error());
  // ReadSealedColumn strips these 7 prefix characters before decoding.
  return std::string(kSealedPrefix) + tolvane::Base64Encode(*sealed);
}

std::string ReadSealedColumn(platform::DataProtection* sealer, std::string stored) {
  if (std::string_view(stored).starts_with(kSealedPrefix)) {
    return Unseal(sealer, std::string_view(stored).substr(kSealedPrefix.size())).value_or("");
  }
  if (auto plain = Unseal(sealer, stored)) return std::move(*plain);
  return stored;
}

}  // namespace store
