// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include "platform/data_protection.h"

#include <fmt/core.h>

#include <string>

namespace platform {
namespace {

using tolvane::Fail;
using tolvane::Result;

DATA_BLOB Blob(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the system's output blob, which is freed with LocalFree.
std::string Take(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

// The system's data protection for the user the daemon runs as: the key is
// the system's, derived from the user's logon secret, so another user or a
// copy of the database on another computer cannot unseal. Nothing may ask
// the user anything: the daemon has no window.
class SystemProtection : public DataProtection {
 public:
  Result<std::string> Seal(std::string_view plain) override {
    DATA_BLOB in = Blob(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      return Fail(fmt::format("data protection: sealing failed (error {})", GetLastError()));
    }
    return Take(out);
  }

  Result<std::string> Unseal(std::string_view sealed) override {
    DATA_BLOB in = Blob(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return Fail("data protection: not sealed for this user");
    }
    return Take(out);
  }
};

}  // namespace

std::shared_ptr<DataProtection> NewDataProtection(std::string) {
  return std::make_shared<SystemProtection>();
}

}  // namespace platform
