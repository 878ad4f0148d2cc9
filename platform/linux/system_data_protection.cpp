/*
 * Selects key-file protection as the Linux form of data protection.
 */
#include "platform/data_protection.h"

namespace platform {

std::shared_ptr<DataProtection> NewDataProtection(std::string key_path) {
  return NewKeyFileProtection(std::move(key_path));
}

}  // namespace platform
