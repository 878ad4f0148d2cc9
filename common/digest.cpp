/*
 * Splits each byte, read as unsigned to keep indices within 0 to 15, into two digits: 0xA5 gives
 * "a5".
 */
#include "common/digest.h"

namespace tolvane {

std::string HexDigits(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

}  // namespace tolvane
