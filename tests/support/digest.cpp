/*
 * Hashes the bytes in a single EVP_Digest call and appends two padded hex digits per digest byte,
 * so 10 becomes "0a".
 */
#include "tests/support/digest.h"

#include <fmt/core.h>
#include <openssl/evp.h>

namespace testing_support {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace testing_support
