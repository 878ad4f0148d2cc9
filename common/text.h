#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The text with A-Z turned into a-z; other bytes unchanged.
std::string AsciiLower(std::string_view text);

// Double-quoted text with backslash escapes, as "%q" prints it.
std::string Quote(std::string_view text);

}  // namespace tolvane
