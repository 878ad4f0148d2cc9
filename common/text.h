#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Double-quoted text with backslash escapes, as "%q" prints it.
std::string Quote(std::string_view text);

// The text with ASCII letters in lower or upper case; other bytes unchanged.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

}  // namespace tolvane
