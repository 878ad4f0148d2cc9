#pragma once

#include <string>
#include <string_view>

namespace cardprobe {

// `text` as a JSON string with its quotation marks. Quotation marks,
// backslashes and control characters are escaped; every other byte is
// copied as it is, so the library's 8-bit texts pass through unchanged.
std::string JsonString(std::string_view text);

}  // namespace cardprobe
