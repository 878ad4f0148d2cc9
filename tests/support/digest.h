#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The SHA-256 of `bytes` in 64 lower-case hexadecimal digits, as a release
// listing states an archive's digest after "sha256:".
std::string Sha256Hex(std::string_view bytes);

}  // namespace testing_support
