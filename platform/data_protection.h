#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Seals secrets for the user account the daemon runs under, so that a copy
// of the database alone does not reveal them.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Sealed bytes of `plain`.
  virtual tolvane::Result<std::string> Seal(std::string_view plain) = 0;
  // The plain bytes, or an error when `sealed` was not sealed by this key.
  virtual tolvane::Result<std::string> Unseal(std::string_view sealed) = 0;
};

// The data protection of the system the daemon runs on: on Windows the
// system's own, which seals for the user account and needs no key of ours
// (`key_path` is not used); on Linux NewKeyFileProtection(key_path).
std::shared_ptr<DataProtection> NewDataProtection(std::string key_path);

// AES-256-GCM under a random key kept in `key_path` (mode 0600). The key is
// made on the first Seal; Unseal without a usable key file fails. A key file
// that cannot be a key (empty, cut short, not a file, unreadable) is moved
// aside by the next Seal, which then makes a new key, so that the user can
// always log in again.
std::shared_ptr<DataProtection> NewKeyFileProtection(std::string key_path);

}  // namespace platform
