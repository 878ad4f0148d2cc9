/*
 * Hashes a byte string in one call to OpenSSL and returns the raw digest, not hex: 20 bytes for
 * SHA-1, 32 for SHA-256.
 */
#include <openssl/evp.h>

#include "common/digest.h"

namespace tolvane {
namespace {

std::string Digest(std::string_view bytes, const EVP_MD* kind) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, kind, nullptr);
  return std::string(reinterpret_cast<const char*>(md), size);
}

}  // namespace

std::string Sha1(std::string_view bytes) { return Digest(bytes, EVP_sha1()); }
std::string Sha256(std::string_view bytes) { return Digest(bytes, EVP_sha256()); }

}  // namespace tolvane
