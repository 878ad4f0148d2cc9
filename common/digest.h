#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Digests of `bytes`, as raw bytes (20 and 32 of them). The implementation
// is the system's: OpenSSL on Linux, BCrypt on Windows.
std::string Sha1(std::string_view bytes);
std::string Sha256(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string HexDigits(std::string_view bytes);

}  // namespace tolvane
