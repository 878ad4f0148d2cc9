// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdlib>

#include "common/digest.h"

namespace tolvane {
namespace {

// An algorithm provider of the system, opened once for the process; its
// handle may be shared by threads.
BCRYPT_ALG_HANDLE Provider(const wchar_t* name) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0))) std::abort();
  return handle;
}

// A digest of bytes in memory fails only on a broken system, which ends
// the program rather than yield a wrong digest.
std::string Digest(std::string_view bytes, BCRYPT_ALG_HANDLE algorithm, size_t size) {
  std::string md(size, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok =
      BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                    static_cast<ULONG>(bytes.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(md.data()),
                                      static_cast<ULONG>(md.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (!ok) std::abort();
  return md;
}

}  // namespace

std::string Sha1(std::string_view bytes) {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA1_ALGORITHM);
  return Digest(bytes, provider, 20);
}

std::string Sha256(std::string_view bytes) {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA256_ALGORITHM);
  return Digest(bytes, provider, 32);
}

}  // namespace tolvane
