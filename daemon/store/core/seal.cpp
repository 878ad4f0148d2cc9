#include "daemon/store/core/seal.h"

#include "common/base64.h"

namespace store {

tolvane::Result<std::string> SealForColumn(platform::DataProtection& sealer,
                                           std::string_view plain) {
  auto sealed = sealer.Seal(plain);
  if (!sealed) return std::unexpected(sealed.error());
  return tolvane::Base64Encode(*sealed);
}

std::string UnsealOrKeep(platform::DataProtection* sealer, std::string stored) {
  if (sealer == nullptr) return stored;
  auto bytes = tolvane::Base64Decode(stored);
  if (!bytes) return stored;
  auto plain = sealer->Unseal(*bytes);
  if (!plain) return stored;
  return std::move(*plain);
}

}  // namespace store
