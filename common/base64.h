#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
// nullopt when `text` is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tolvane
